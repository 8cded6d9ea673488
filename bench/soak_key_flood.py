#!/usr/bin/env python3
"""Key presses during a datagram flood: a soak run, not part of ./test.

Starts the real lid (on a scratch board) with the real vant710, floods the
phone's SIP port on loopback with garbage datagrams, presses a key on the
board every 250 ms, and measures how long each key press takes to reach the
application: from the board control command to the application's "200 Ok"
for that KEYS DOWN, read off a capture of the LPCP connection. Samples the
resident memory of both programs every second.

    bench/soak_key_flood.py --build build/release --seconds 60 --rate 2000

Needs root (tcpdump on loopback). Prints the latency percentiles, the
datagrams sent and the memory figures.
"""
import argparse
import bisect
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from soak_support import child_of, control, free_port, rss_kb, scratch_board, start_daemon, wait_for_udp_port


def read_pcap(path):
    """(time, source port, payload) of every TCP segment with data."""
    out = []
    with open(path, "rb") as f:
        header = f.read(24)
        if len(header) < 24:
            return out
        magic = struct.unpack("<I", header[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        nano = magic in (0xA1B23C4D, 0x4D3CB2A1)
        linktype = struct.unpack(endian + "I", header[20:24])[0]
        while True:
            record = f.read(16)
            if len(record) < 16:
                break
            sec, frac, caplen, _ = struct.unpack(endian + "IIII", record)
            frame = f.read(caplen)
            when = sec + frac / (1e9 if nano else 1e6)
            if linktype == 1:
                ip = frame[14:]
            elif linktype == 113:
                ip = frame[16:]
            elif linktype == 276:
                ip = frame[20:]
            else:
                ip = frame
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            total = struct.unpack(">H", ip[2:4])[0]
            tcp = ip[ihl:total]
            if len(tcp) < 20:
                continue
            sport = struct.unpack(">H", tcp[0:2])[0]
            seq = struct.unpack(">I", tcp[4:8])[0]
            offset = (tcp[12] >> 4) * 4
            payload = tcp[offset:]
            if payload:
                out.append((when, sport, seq, bytes(payload)))
    return out


def streams(segments, lpcp_port):
    """Byte streams of both directions with the time each byte arrived:
    lists of (end offset, time) per segment, in sequence order."""
    result = {}
    for direction in ("to_app", "from_app"):
        chosen = [s for s in segments if (s[1] != lpcp_port) == (direction == "to_app")]
        data = bytearray()
        marks = []
        seen = set()
        base = None
        for when, _, seq, payload in chosen:
            if base is None:
                base = seq
            start = (seq - base) & 0xFFFFFFFF
            if start in seen or start < len(data):
                continue  # retransmission
            seen.add(start)
            if start > len(data):
                data += b"\0" * (start - len(data))
            data += payload
            marks.append((len(data), when))
        result[direction] = (bytes(data), marks)
    return result


def time_at(marks, offset):
    """The time of the segment that completed the stream up to offset."""
    index = bisect.bisect_left(marks, (offset, float("-inf")))
    return marks[index][1] if index < len(marks) else None


def messages(data):
    """(end offset, first line, headers) of each LPCP message in the stream."""
    out = []
    at = 0
    while True:
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            return out
        head = data[at:end].decode("latin-1").split("\r\n")
        headers = {}
        for line in head[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or 0)
        stop = end + 4 + length
        if stop > len(data):
            return out
        out.append((stop, head[0], headers))
        at = stop


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=int, default=2000, help="datagrams per second")
    parser.add_argument("--size", type=int, default=400, help="largest datagram")
    parser.add_argument("--kind", choices=("binary", "sip"), default="sip",
                        help="random bytes, or SIP requests with a bad header that draw an answer")
    args = parser.parse_args()

    lid = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    board, env = scratch_board(args.build, "soak_board.", ["use_nw_port:RW:on", f"network_id_port:RW:{sip_port}"],
                               lpcp_port)
    daemon = start_daemon(lid, board, lpcp_port, env)
    capture_path = os.path.join(board, "lpcp.pcap")
    capture = None
    try:
        if not wait_for_udp_port(sip_port):
            sys.exit("the phone did not open its SIP port")
        application = child_of(daemon.pid)
        capture = subprocess.Popen(["tcpdump", "-i", "lo", "-s", "0", "-U", "-w", capture_path,
                                    f"tcp port {lpcp_port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)

        stop = threading.Event()
        sent = [0]

        def flood():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rng = random.Random(7)
            period = 1.0 / args.rate
            next_at = time.time()
            while not stop.is_set():
                length = rng.randint(20, args.size)
                if args.kind == "binary":
                    datagram = rng.randbytes(length)
                else:
                    tag = rng.getrandbits(48)
                    datagram = (f"OPTIONS sip:phone@127.0.0.1 SIP/2.0\r\n"
                                f"Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK{tag:x}\r\n"
                                f"From: <sip:flood@127.0.0.1>;tag={tag:x}\r\nTo: <sip:phone@127.0.0.1>\r\n"
                                f"Call-ID: {tag:x}@flood\r\nCSeq: garbage OPTIONS\r\n"
                                f"X-Fill: {'x' * max(0, length - 200)}\r\nContent-Length: 0\r\n\r\n").encode()
                s.sendto(datagram, ("127.0.0.1", sip_port))
                sent[0] += 1
                next_at += period
                delay = next_at - time.time()
                if delay > 0:
                    time.sleep(delay)

        memory = []

        def sample():
            started = time.time()
            while not stop.is_set():
                memory.append((time.time() - started, rss_kb(daemon.pid), rss_kb(application)))
                stop.wait(1.0)

        threads = [threading.Thread(target=flood), threading.Thread(target=sample)]
        for t in threads:
            t.start()
        presses = []
        end = time.time() + args.seconds
        time.sleep(1.0)
        while time.time() < end:
            presses.append(time.time())
            control(board, "key 5")
            time.sleep(0.25 + random.random() * 0.05)
        # Quiet time for the last answers to arrive.
        stop.set()
        for t in threads:
            t.join()
        time.sleep(3)
    finally:
        if capture:
            capture.send_signal(signal.SIGINT)
            capture.wait(10)
        os.killpg(daemon.pid, signal.SIGKILL)
        daemon.wait()

    segments = read_pcap(capture_path)
    both = streams(segments, lpcp_port)
    to_app_data, to_app_marks = both["to_app"]
    from_app_data, from_app_marks = both["from_app"]
    keys = [(headers.get("cseq"), time_at(to_app_marks, stop_at))
            for stop_at, line, headers in messages(to_app_data) if line == "KEYS DOWN LPCP/1.1"]
    tunnel_pdus = sum(1 for _, line, _ in messages(to_app_data) if line == "TUNNEL UDP PDU LPCP/1.1")
    answered = {}
    for stop_at, line, headers in messages(from_app_data):
        if line.startswith("LPCP/1.1 ") and headers.get("cseq") not in answered:
            answered[headers.get("cseq")] = time_at(from_app_marks, stop_at)
    latencies = []
    for pressed, (cseq, _) in zip(presses, keys):
        if cseq in answered and answered[cseq]:
            latencies.append((answered[cseq] - pressed) * 1000)
    print(f"datagrams sent: {sent[0]} in {args.seconds:.0f} s ({sent[0] / args.seconds:.0f}/s); "
          f"passed to the application: {tunnel_pdus}")
    print(f"key presses: {len(presses)}, KEYS DOWN sent: {len(keys)}, answered: {len(latencies)}")
    if latencies:
        print("key press to application answer (ms): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f" % (
            percentile(latencies, 50), percentile(latencies, 90), percentile(latencies, 99), max(latencies)))
    if memory:
        print("resident memory (kB), at 1 s / after the first minute / at the end:")
        first = memory[min(1, len(memory) - 1)]
        minute = next((m for m in memory if m[0] >= 60), memory[-1])
        last = memory[-1]
        for name, index in (("lid", 1), ("vant710", 2)):
            print(f"  {name}: {first[index]} / {minute[index]} / {last[index]}")
    shutil.rmtree(board, ignore_errors=True)


if __name__ == "__main__":
    main()
