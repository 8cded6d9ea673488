#!/usr/bin/env python3
"""A flood of forged ICMP error reports about answers a stranger drew from
a phone used peer to peer: a soak run, not part of ./test.

Starts the real lid on a scratch board with the real vant710, set up as
for the INVITE flood (no registrar, a fixed NAT setting), so that the phone
opens its SIP port as soon as its settings are loaded. A stranger host on
loopback (127.0.0.71) then draws --answers answers from it: BYEs outside
any dialog from one port of its own, all with one Via list (a few long
Vias) and each with its own Call-ID, which the phone answers with 481 and
keeps pending. All those answers start with the same bytes (the status
line and the stranger's Vias) and are equally long.

Then the stranger sends ICMP port unreachable reports (IPv4, type 3 code
3, through a raw socket) for phone -> stranger at --rate per second for
--seconds, each quoting the IP and UDP headers of such a datagram (source
the phone's SIP port, UDP length that of the answers) and:
- scenario "datagram": the answers' first --quote bytes (256 or more), so
  that lid takes the quote as the start of a datagram it sent there and
  passes the bytes on to the phone;
- scenario "headers": --headers-quote bytes of it (fewer than 256), so
  that lid passes the report on as quoting the headers alone.
Each scenario runs with a fresh lid and vant710.

Measured: vant710's CPU seconds (utime + stime from /proc/PID/stat)
during the flood and in the --after seconds that follow, the resident sets
of vant710 and lid (before, peak, at the end), and the reports lid passed
on to the application and how it judged them, read from what a
forward-only relay between the two programs (socat, which copies what
lid sends into a file) carried.

    bench/soak_icmp_reports.py --build build/release --rate 1000 --seconds 20

Measured on one machine busy with other work (load average near 30 on
8 cores), release builds, --rate 1000 --seconds 20, 4,000 answers drawn
(481s of 704 bytes, alike in their first 439), one session:
- 1582a06 (a quote fails every pending answer it reproduces): vant710
  used 19.31 s of CPU in the 20 s of datagram reports and 11.07 s in the
  15 s after (it was still working through lid's queue, which took lid
  from 5.8 to 10.0 MB); headers-only reports 0.61 s and 0.00 s.
- 482506f (the phone's UDP messages filed by the start of their
  datagrams, a quote many share fails none): datagram reports 0.64 s and
  0.00 s, headers-only 0.41 s and 0.02 s; lid flat at 5.8 MB.
lid passed every report on, as "datagram" or "headers" as meant.

At 5,000 reports a second (947577a, datagram reports, 20 s), a relay of
this script that read and counted every message fell behind: lid passed on
92,935 of 100,000 and grew from 5.8 to 10.3 MB with the relay's backlog.
Through the forward-only socat, lid passed on 99,553 and stayed at 5.8 MB.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import time

from soak_support import (child_of, free_port, loopback_phone_settings, rss_kb, rss_sampler, scratch_board,
                          start_daemon, stop_daemon, wait_for_tcp_listener, wait_for_udp_port)

PHONE = "127.0.0.1"
STRANGER = "127.0.0.71"
# lid vouches for a quote that holds at least this much of a datagram.
VOUCHING_BYTES = 256


def stranger_vias(port):
    """The Via list of every request of the stranger: its own address on
    top, then three long ones."""
    vias = f"Via: SIP/2.0/UDP {STRANGER}:{port};branch=z9hG4bK-shared-by-all\r\n"
    for i in range(3):
        vias += f"Via: SIP/2.0/UDP 198.51.100.{7 + i}:5060;branch=z9hG4bK-hop{i}{'h' * 40}\r\n"
    return vias


def stranger_bye(sip_port, vias, n):
    """A BYE outside any dialog, of its own Call-ID and tags (of one length
    in every BYE, so that the answers are all as long)."""
    tag = f"{n:06d}"
    return (f"BYE sip:201@{PHONE}:{sip_port} SIP/2.0\r\n{vias}"
            f"From: <sip:mallory@{STRANGER}>;tag=m{tag}\r\nTo: <sip:201@{PHONE}>;tag=gone{tag}\r\n"
            f"Call-ID: {tag}@stranger\r\nCSeq: 7 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n").encode()


def call_id(answer):
    for line in answer.split(b"\r\n"):
        if line.lower().startswith(b"call-id:"):
            return line[8:].strip()
    return None


def draw_answers(sock, sip_port, count, within=30):
    """Sends the BYEs (100 each 20 ms) and collects the answers; the BYEs
    still unanswered after a while go once more. Returns the answers, one
    per Call-ID."""
    vias = stranger_vias(sock.getsockname()[1])
    answers = {}
    sock.settimeout(0.05)

    def collect(seconds):
        deadline = time.time() + seconds
        while len(answers) < count and time.time() < deadline:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            key = call_id(data)
            if key is not None:
                answers.setdefault(key, data)

    for attempt in range(2):
        pending = [n for n in range(count) if f"{n:06d}@stranger".encode() not in answers]
        for i, n in enumerate(pending):
            sock.sendto(stranger_bye(sip_port, vias, n), (PHONE, sip_port))
            if i % 100 == 99:
                collect(0.02)
        collect(within / 2)
    return list(answers.values())


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def port_unreachable(sip_port, stranger_port, length, quoted):
    """An ICMP port unreachable about a datagram phone -> stranger of
    `length` payload bytes, quoting its IPv4 and UDP headers and `quoted`."""
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + length, 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(PHONE), socket.inet_aton(STRANGER))
    udp = struct.pack("!HHHH", sip_port, stranger_port, 8 + length, 0)
    body = ip + udp + quoted
    head = struct.pack("!BBHI", 3, 3, 0, 0)
    total = checksum(head + body)
    return struct.pack("!BBHI", 3, 3, total, 0) + body


def cpu_seconds(pid):
    """utime + stime of the process, in seconds; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    rest = stat[stat.rfind(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def forwarder(listen_port, application_port, dump):
    """Passes LPCP between lid (which connects to listen_port) and the
    application (listening on application_port) and only forwards: socat
    moves the bytes in blocks of 64 KiB and writes what lid sends into
    `dump`, which is counted afterwards, so that the path between the two
    programs is as fast as a direct connection and the count costs it
    nothing."""
    return subprocess.Popen(["socat", "-b", "65536", "-r", dump,
                             f"TCP-LISTEN:{listen_port},bind=127.0.0.1,reuseaddr",
                             f"TCP:127.0.0.1:{application_port},retry=600,interval=0.05"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


# What lid's reports to the application hold: every report, and those that
# say the quote holds the start of a datagram lid sent.
REPORT_MARKS = (b"TUNNEL UDP ICMP ", b"\r\nQuoted: datagram\r\n")


def reports_passed(dump):
    """The reports lid has passed on so far, and those of them vouched for
    as a datagram's start, read from the forwarder's dump."""
    try:
        with open(dump, "rb") as f:
            data = f.read()
    except OSError:
        return 0, 0
    return tuple(data.count(mark) for mark in REPORT_MARKS)


def run(args, scenario):
    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    application_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    board, env = scratch_board(args.build, "soak_icmp.", loopback_phone_settings(sip_port), application_port)
    dump = os.path.join(board, "lid-to-application")
    middle = forwarder(lpcp_port, application_port, dump)
    if not wait_for_tcp_listener(lpcp_port):
        sys.exit("the forwarder did not listen on TCP " + str(lpcp_port))
    daemon = start_daemon(lid_path, board, lpcp_port, env)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    try:
        stranger.bind((STRANGER, 0))
        if not wait_for_udp_port(sip_port):
            sys.exit("the phone did not open its SIP port on UDP " + str(sip_port))
        phone = child_of(daemon.pid)
        time.sleep(3)
        lid_before = rss_kb(daemon.pid)
        phone_before = rss_kb(phone)
        cpu_start = cpu_seconds(phone)
        answers = draw_answers(stranger, sip_port, args.answers)
        drawing_cpu = cpu_seconds(phone) - cpu_start
        if not answers:
            sys.exit("the phone answered none of the BYEs")
        answer = answers[0]
        lengths = sorted({len(a) for a in answers})
        common = len(os.path.commonprefix(answers))
        quoted = answer[:args.quote] if scenario == "datagram" else answer[:args.headers_quote]
        report = port_unreachable(sip_port, stranger.getsockname()[1], len(answer), quoted)
        print(f"[{scenario}] {len(answers)} answers drawn ({answer.split(b' ', 2)[1].decode()}, "
              f"lengths {lengths}, alike in their first {common} bytes; the BYEs cost vant710 "
              f"{drawing_cpu:.2f} s); each report quotes {len(quoted)} payload bytes", flush=True)

        sampler = rss_sampler(phone, daemon.pid)
        samples = sampler.samples
        passed_before, vouched_before = reports_passed(dump)
        total = args.rate * args.seconds
        sent = 0
        cpu_before = cpu_seconds(phone)
        start = time.monotonic()
        # Sent in steps of 10 ms, each bringing the count up to where the
        # rate puts it.
        while sent < total:
            due = min(total, int((time.monotonic() - start) * args.rate) + 1)
            while sent < due:
                raw.sendto(report, (PHONE, 0))
                sent += 1
            time.sleep(0.01)
        flood_time = time.monotonic() - start
        cpu_flood = cpu_seconds(phone)
        phone_end = rss_kb(phone)
        lid_end = rss_kb(daemon.pid)
        time.sleep(args.after)
        cpu_after = cpu_seconds(phone)
        sampler.stop()
        passed, vouched = reports_passed(dump)
        alive = daemon.poll() is None and cpu_after is not None
        phone_values = [s[0] for s in samples if s[0] is not None]
        lid_values = [s[1] for s in samples if s[1] is not None]
        return {
            "scenario": scenario,
            "answers": len(answers),
            "sent": sent,
            "rate": sent / flood_time,
            "passed": passed - passed_before,
            "vouched": vouched - vouched_before,
            "during": (cpu_flood - cpu_before) if cpu_flood is not None else None,
            "after": (cpu_after - cpu_flood) if cpu_after is not None and cpu_flood is not None else None,
            "phone_rss": (phone_before, max(phone_values, default=None), phone_end),
            "lid_rss": (lid_before, max(lid_values, default=None), lid_end),
            "alive": alive,
        }
    finally:
        raw.close()
        stranger.close()
        middle.terminate()
        middle.wait()
        stop_daemon(daemon, board, args.keep)


def figure(value, form="{:.2f}"):
    return "-" if value is None else form.format(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--answers", type=int, default=4000, help="answers the stranger draws")
    parser.add_argument("--rate", type=int, default=1000, help="reports per second")
    parser.add_argument("--seconds", type=int, default=20, help="length of the flood")
    parser.add_argument("--after", type=int, default=15, help="seconds measured after the flood")
    parser.add_argument("--quote", type=int, default=300, help="payload bytes a datagram report quotes")
    parser.add_argument("--headers-quote", type=int, default=0,
                        help=f"payload bytes a headers-only report quotes (fewer than {VOUCHING_BYTES})")
    parser.add_argument("--scenario", choices=("both", "datagram", "headers"), default="both")
    parser.add_argument("--keep", action="store_true", help="keep the scratch boards (lid's stderr)")
    args = parser.parse_args()
    if args.quote < VOUCHING_BYTES or args.headers_quote >= VOUCHING_BYTES:
        sys.exit(f"--quote must be at least {VOUCHING_BYTES}, --headers-quote below it")

    scenarios = ("datagram", "headers") if args.scenario == "both" else (args.scenario,)
    results = [run(args, s) for s in scenarios]

    print(f"\nbuild {args.build}: {args.rate} reports/s for {args.seconds} s, vant710 CPU measured during the "
          f"flood and in the {args.after} s after")
    print("| scenario | answers drawn | reports sent (rate) | passed on by lid (as datagram) | "
          "vant710 CPU during | after | vant710 RSS kB before/peak/end | lid RSS kB before/peak/end |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['scenario']} | {r['answers']} | {r['sent']} ({r['rate']:.0f}/s) | "
              f"{r['passed']} ({r['vouched']}) | {figure(r['during'])} s | {figure(r['after'])} s | "
              f"{'/'.join(figure(v, '{}') for v in r['phone_rss'])} | "
              f"{'/'.join(figure(v, '{}') for v in r['lid_rss'])} |")
    for r in results:
        if not r["alive"]:
            print(f"[{r['scenario']}] vant710 or lid is gone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
