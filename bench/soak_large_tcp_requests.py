#!/usr/bin/env python3
"""Connections and calls of the largest size a SIP stream record takes,
over TCP, against a phone used peer to peer: a soak run, not part of
./test.

Starts the real lid and vant710 as soak_large_requests.py does. First
--held connections of two hosts (127.0.0.64 and 127.0.0.65, as the daemon
takes 32 of one host) each send 60,000 bytes of an INVITE whose head never
ends, and stay open for 15 s: the phone keeps what they sent until the
message ends or it gives way. Then one host (127.0.0.63) places calls over
TCP, each on connections of its own: an INVITE of about 31 KB (Call-ID,
From tag and branch together about 31,000 characters, which every answer
echoes) on one connection, closed once the phone rings; the CANCEL of it
on a second connection, closed once the CANCEL is answered. The INVITE's
487 then has no connection to take, so the phone opens one to the Via's
sent-by port: one of --via-ports listeners of the host that never accept,
whose queues are full after the first connection, so that every later
connection waits in its set-up. The daemon reports such a connection set
up at once, so the answer waits in the daemon's queue (which has its own
bound) more than in the phone's record. At most --count calls, --rate a
second, for at most --seconds. The resident sets of vant710 and lid are
read every second and printed every 10 s, with their peaks. At the end a
call of usual size comes over UDP from another host (127.0.0.62): it is to
ring, be cancelled and end with its 487.

    bench/soak_large_tcp_requests.py --build build/release --rate 50 --seconds 60
"""
import argparse
import os
import random
import socket
import sys
import time

from soak_large_requests import VARIABLE, header, long_text, real_call
from soak_support import (child_of, free_port, loopback_phone_settings, rss_kb, scratch_board, start_daemon,
                          stop_daemon, wait_for_udp_port)

SOURCE = "127.0.0.63"
HOLDERS = ["127.0.0.64", "127.0.0.65"]
HELD_BYTES = 60000


def call_texts(sip_port, via_port, n):
    """The INVITE and CANCEL of the n-th call, with Call-ID, From tag and
    branch of about VARIABLE characters together."""
    rng = random.Random(n)
    tag_length = VARIABLE // 3
    call_id = f"{n}-" + long_text(rng, VARIABLE - 2 * tag_length - len(f"{n}-")) + "@tcp"
    tag = long_text(rng, tag_length)
    branch = "z9hG4bK" + long_text(rng, tag_length - len("z9hG4bK"))
    uri = f"sip:201@127.0.0.1:{sip_port};transport=tcp"
    common = (f"Via: SIP/2.0/TCP {SOURCE}:{via_port};branch={branch}\r\n"
              f"From: <sip:large@{SOURCE}:{via_port}>;tag={tag}\r\n"
              f"To: <sip:201@127.0.0.1:{sip_port}>\r\n"
              f"Call-ID: {call_id}\r\nMax-Forwards: 70\r\n")
    sdp = (f"v=0\r\no=- 1 1 IN IP4 {SOURCE}\r\ns=-\r\nc=IN IP4 {SOURCE}\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    invite = (f"INVITE {uri} SIP/2.0\r\n{common}CSeq: {n + 1} INVITE\r\n"
              f"Contact: <sip:large@{SOURCE}:{via_port};transport=tcp>\r\n"
              f"Content-Type: application/sdp\r\nContent-Length: {len(sdp)}\r\n\r\n{sdp}")
    cancel = f"CANCEL {uri} SIP/2.0\r\n{common}CSeq: {n + 1} CANCEL\r\nContent-Length: 0\r\n\r\n"
    return invite.encode(), cancel.encode()


def exchange(sip_port, text, wanted, seconds=3):
    """Sends text on a new connection from SOURCE and reads answers until
    one whose first line starts with a status in `wanted` and whose CSeq
    ends with the method; closes the connection. Returns the status line
    taken, or what was seen."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    seen = []
    try:
        sock.bind((SOURCE, 0))
        sock.settimeout(seconds)
        sock.connect(("127.0.0.1", sip_port))
        sock.sendall(text)
        data = b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            while b"\r\n\r\n" in data:
                head, _, rest = data.partition(b"\r\n\r\n")
                length = int(header(head.decode("latin-1"), "Content-Length", "l") or 0)
                if len(rest) < length:
                    break
                data = rest[length:]
                first = head.split(b"\r\n", 1)[0].decode("latin-1")
                seen.append(first)
                for status, method in wanted:
                    if first.startswith(f"SIP/2.0 {status} ") and \
                            header(head.decode("latin-1"), "CSeq", "").endswith(method):
                        return first
        return "not answered: " + ("; ".join(seen) or "nothing")
    except OSError as e:
        return f"connection failed: {e}"
    finally:
        sock.close()


def wait_for_tcp_port(port, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            time.sleep(0.2)
        finally:
            s.close()
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rate", type=int, default=50, help="calls per second")
    parser.add_argument("--seconds", type=int, default=60, help="length of the flood at most")
    parser.add_argument("--count", type=int, default=3000, help="calls at most")
    parser.add_argument("--held", type=int, default=64, help="connections holding most of a message")
    parser.add_argument("--via-ports", type=int, default=300, help="listeners that never accept")
    parser.add_argument("--keep", action="store_true", help="keep the scratch board (lid's stderr)")
    args = parser.parse_args()
    if not (0 < args.rate <= 500 and 0 < args.seconds <= 600 and 0 < args.count <= 20000 and
            0 < args.via_ports <= 1000 and 0 <= args.held <= 64):
        sys.exit("--rate, --seconds, --count and --via-ports out of their bounds")

    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    board, env = scratch_board(args.build, "soak_large_tcp.",
                               loopback_phone_settings(sip_port), lpcp_port)
    daemon = start_daemon(lid_path, board, lpcp_port, env)
    # The Via's ports: listeners that never accept. With a queue of one,
    # the kernel drops the set-ups past the first, which then wait.
    listeners = []
    held = []
    try:
        for _ in range(args.via_ports):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((SOURCE, 0))
            s.listen(0)
            listeners.append(s)
        via_ports = [s.getsockname()[1] for s in listeners]
        if not wait_for_udp_port(sip_port) or not wait_for_tcp_port(sip_port):
            sys.exit("the phone did not open its SIP port " + str(sip_port))
        phone = child_of(daemon.pid)
        time.sleep(3)
        before, lid_before = rss_kb(phone), rss_kb(daemon.pid)
        print(f"vant710 resident set before the flood: {before} kB (lid {lid_before} kB)", flush=True)
        invite, _ = call_texts(sip_port, via_ports[0], 0)
        print(f"at most {args.count} calls, {args.rate} a second, for at most {args.seconds} s; "
              f"INVITEs of {len(invite)} bytes; {len(via_ports)} Via ports that never accept", flush=True)

        samples = []

        def sample():
            samples.append((rss_kb(phone), rss_kb(daemon.pid)))
            if len(samples) % 10 == 0:
                print(f"  {len(samples):3d} s: vant710 {samples[-1][0]} kB, lid {samples[-1][1]} kB", flush=True)

        # Connections that hold most of a message each, and stay open.
        head = (f"INVITE sip:201@127.0.0.1:{sip_port};transport=tcp SIP/2.0\r\n"
                f"Via: SIP/2.0/TCP {HOLDERS[0]}:5060;branch=z9hG4bK-held\r\nX-Pad: ").encode()
        open_held = 0
        for i in range(args.held):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.settimeout(3)
            try:
                c.bind((HOLDERS[i % len(HOLDERS)], 0))
                c.connect(("127.0.0.1", sip_port))
                c.sendall(head + b"x" * (HELD_BYTES - len(head)))
                held.append(c)
                open_held += 1
            except OSError:
                c.close()
        for _ in range(15):
            time.sleep(1)
            sample()
        still_open = 0
        for c in held:
            try:
                c.setblocking(False)
                still_open += 0 if c.recv(1) == b"" else 1
            except BlockingIOError:
                still_open += 1
            except OSError:
                pass
        for c in held:
            c.close()
        held = []
        held_peak = max((v[0] for v in samples if v[0] is not None), default=None)
        held_lid_peak = max((v[1] for v in samples if v[1] is not None), default=None)
        print(f"{open_held} connections holding {HELD_BYTES} bytes each, {still_open} still open after 15 s: "
              f"vant710 peak {held_peak} kB, lid peak {held_lid_peak} kB; now the calls", flush=True)
        outcomes = {}
        start = time.monotonic()
        next_sample = start + 1
        placed = 0
        while placed < args.count and time.monotonic() - start < args.seconds:
            now = time.monotonic()
            due = min(args.count, int((now - start) * args.rate) + 1)
            while placed < due and time.monotonic() - start < args.seconds:
                invite, cancel = call_texts(sip_port, via_ports[placed % len(via_ports)], placed)
                rang = exchange(sip_port, invite, [(180, "INVITE"), (183, "INVITE"), (486, "INVITE"),
                                                    (480, "INVITE"), (503, "INVITE")])
                key = "INVITE: " + rang.split(" ", 2)[1] if rang.startswith("SIP/2.0 ") else "INVITE: " + rang[:40]
                outcomes[key] = outcomes.get(key, 0) + 1
                if rang.startswith("SIP/2.0 18"):
                    done = exchange(sip_port, cancel, [(200, "CANCEL"), (481, "CANCEL")])
                    key = "CANCEL: " + done.split(" ", 2)[1] if done.startswith("SIP/2.0 ") else "CANCEL: " + done[:40]
                    outcomes[key] = outcomes.get(key, 0) + 1
                placed += 1
                if time.monotonic() >= next_sample:
                    break
            if time.monotonic() >= next_sample:
                sample()
                next_sample += 1
            time.sleep(0.002)
        flood_end = time.monotonic()
        for _ in range(10):
            time.sleep(1)
            sample()
        call = real_call(sip_port)
        alive = daemon.poll() is None and rss_kb(phone) is not None

        phone_values = [s[0] for s in samples if s[0] is not None]
        lid_values = [s[1] for s in samples if s[1] is not None]
        print(f"calls placed: {placed} in {flood_end - start:.0f} s; answers: "
              + ", ".join(f"{k} x{v}" for k, v in sorted(outcomes.items())))
        print(f"while {open_held} connections held {HELD_BYTES} bytes each ({still_open} still open after 15 s): "
              f"vant710 peak {held_peak} kB, lid peak {held_lid_peak} kB")
        print(f"vant710 resident set: before {before} kB, peak {max(phone_values, default=None)} kB, "
              f"at the end {phone_values[-1] if phone_values else None} kB")
        print(f"lid resident set: before {lid_before} kB, peak {max(lid_values, default=None)} kB, "
              f"at the end {lid_values[-1] if lid_values else None} kB")
        print(f"a call over UDP after the flood: {call}")
        print("vant710 and lid still running" if alive else "vant710 or lid is gone")
        return 0 if alive else 1
    finally:
        for s in listeners + held:
            s.close()
        stop_daemon(daemon, board, args.keep)


if __name__ == "__main__":
    sys.exit(main())
