#!/usr/bin/env python3
"""Forks of a call the user placed: a soak run, not part of ./test.

Starts the real lid on a scratch board with the real vant710; the dial
plan of identity 1 sends the number 300 to a proxy that this script plays
(127.0.0.65), and the user dials 300 by the board's keys (its control
socket). The proxy answers the INVITE 100, then sends 183s for it, each
with a new To tag of --tag-length characters (a new early dialog, as a
fork of the call would open), at --rate per second for --seconds; with
--reliable each 183 asks for a PRACK (Require: 100rel, RSeq 1), which the
proxy answers. Then the user hangs up by the CANCEL key: the proxy answers
the phone's CANCEL 200 and its INVITE 487 (with the first fork's tag),
and the phone is to acknowledge the 487 and show its idle screen again.

vant710's resident set is read from /proc every second and printed every
10 s with its peak, and again --after seconds after the user hung up. What
the phone sent the proxy during the flood is counted by method (a PRACK,
ACK or BYE for each fork is what the phone gives the other party).

The phone registers at a slow registrar (127.0.0.63) that answers each
REGISTER after --registrar-delay seconds: 401 first, then 200 with Expires
20, so the phone renews every 10 s or so; the renewals during the flood,
the challenges the phone left unanswered and the longest time without a
valid registration are reported. --registrar-delay 0 leaves the registrar
out.

    bench/soak_fork_flood.py --build build/release --rate 200 --seconds 30 --tag-length 40
    bench/soak_fork_flood.py --build build/release --rate 200 --seconds 60 --tag-length 28000
    bench/soak_fork_flood.py --build build/release --reliable --tag-length 28000 --seconds 20

Measured on one loaded machine, release builds of 29b2ecf (forks kept
without bound), registrar answering after 1 s, --rate 200:
- tags of 40, 30 s: vant710 5.6 MB before, peak 37.6 MB, still 37.6 MB 20 s
  after the hang-up; the call ended cleanly, 2 renewals.
- tags of 28000, 60 s: peak 710 MB, still 710 MB 40 s after the hang-up;
  the phone's CANCEL was answered, its ACK of the 487 never came.
- tags of 28000 with --reliable, 20 s: 3,651 PRACKs of 28.5 KB, peak
  262 MB, no renewal during the flood.
(0a34593: 33.5 MB and 715 MB peaks for the first two.)
"""
import argparse
import os
import socket
import sys
import threading
import time

from soak_large_requests import REGISTRAR, add_registrar_option, header, parameter, registrar_of
from soak_support import (child_of, control, datagrams, free_port, loopback_phone_settings, rss_kb, scratch_board,
                          start_daemon, stop_daemon, wait_for_udp_port)

PROXY = "127.0.0.65"
IDLE_KEYS = "DND   PhoneBk CallLog"


def fork_tag(n, length):
    head = f"f{n}-"
    return head + "k" * max(0, length - len(head))


class Proxy:
    """The proxy and the party called: answers the phone's INVITE 100, its
    CANCEL 200 and then the INVITE 487, any other request but ACK 200; sends
    the forks when told; counts what the phone sent it by method."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 * 1024 * 1024)
        self.sock.bind((PROXY, 0))
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Condition()
        self.invite = None
        self.phone = None
        self.final_tag = "ended"
        self.counts = {}  # "PRACK", "SIP/2.0 200 (INFO)", ...
        self.events = []  # the call's end: CANCEL, ACK of the 487
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def uri(self, user):
        return f"sip:{user}@{PROXY}:{self.port}"

    @staticmethod
    def vias(text):
        return "".join(line + "\r\n" for line in text.split("\r\n") if line.lower().startswith("via:"))

    def echo(self, request, status):
        to = header(request, "To", "t")
        if not parameter(to, "tag"):
            to += ";tag=proxy"
        return (f"SIP/2.0 {status}\r\n{self.vias(request)}From: {header(request, 'From', 'f')}\r\nTo: {to}\r\n"
                f"Call-ID: {header(request, 'Call-ID', 'i')}\r\nCSeq: {header(request, 'CSeq', 'CSeq')}\r\n"
                "Content-Length: 0\r\n\r\n")

    def answer(self, status, tag, headers=""):
        """Our answer to the phone's INVITE with our To tag."""
        invite = self.invite
        return (f"SIP/2.0 {status}\r\n{self.vias(invite)}From: {header(invite, 'From', 'f')}\r\n"
                f"To: {header(invite, 'To', 't')};tag={tag}\r\nCall-ID: {header(invite, 'Call-ID', 'i')}\r\n"
                f"CSeq: {header(invite, 'CSeq', 'CSeq')}\r\nContact: <{self.uri('300')}>\r\n{headers}"
                "Content-Length: 0\r\n\r\n")

    def send(self, text):
        self.sock.sendto(text.encode(), self.phone)

    def run(self):
        for data, source in datagrams(self.sock, self.stop, 0.1):
            text = data.decode("latin-1")
            first = text.split("\r\n", 1)[0]
            method = header(text, "CSeq", "CSeq").split(" ")[-1]
            with self.lock:
                key = f"{first[:11]} ({method})" if first.startswith("SIP/2.0 ") else method
                self.counts[key] = self.counts.get(key, 0) + 1
                if first.startswith("SIP/2.0 "):
                    continue
                if method == "INVITE" and not parameter(header(text, "To", "t"), "tag"):
                    if self.invite is None:
                        self.invite, self.phone = text, source
                    self.sock.sendto(self.echo(text, "100 Trying").encode(), source)
                elif method == "ACK":
                    if parameter(header(text, "To", "t"), "tag") == self.final_tag:
                        self.events.append("ACK of the 487")
                else:
                    self.sock.sendto(self.echo(text, "200 OK").encode(), source)
                    if method == "CANCEL":
                        self.events.append("CANCEL")
                        self.sock.sendto(self.answer("487 Request Terminated", self.final_tag).encode(), source)
                self.lock.notify_all()

    def wait_for(self, predicate, seconds):
        deadline = time.monotonic() + seconds
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def display(board):
    """The two text lines of the board's display."""
    return control(board, "display")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rate", type=int, default=200, help="183s per second")
    parser.add_argument("--seconds", type=int, default=30, help="length of the flood")
    parser.add_argument("--tag-length", type=int, default=40, help="characters of each To tag (40, 28000)")
    parser.add_argument("--reliable", action="store_true", help="each 183 asks for a PRACK")
    parser.add_argument("--after", type=int, default=20, help="seconds after the hang-up for the last reading")
    parser.add_argument("--keep", action="store_true", help="keep the scratch board (lid's stderr)")
    add_registrar_option(parser)
    args = parser.parse_args()
    if args.rate <= 0 or args.seconds <= 0 or args.rate * args.seconds > 100000:
        sys.exit("--rate and --seconds must be positive, at most 100000 forks in all")
    if not 8 <= args.tag_length <= 30000:
        sys.exit("--tag-length must be between 8 and 30000")

    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    proxy = Proxy()
    proxy.final_tag = fork_tag(0, args.tag_length)
    settings = loopback_phone_settings(sip_port) + [f"user_dp_str1:RW:!^300$!{proxy.uri('300')}!d"]
    registrar = registrar_of(args)
    if registrar:
        settings += ["user_pass1:RW:pw201", f"user_host1:RW:{REGISTRAR}:{registrar.port}"]
    board, env = scratch_board(args.build, "soak_forks.", settings, lpcp_port)
    daemon = start_daemon(lid_path, board, lpcp_port, env)
    try:
        if not wait_for_udp_port(sip_port):
            sys.exit("the phone did not open its SIP port on UDP " + str(sip_port))
        phone = child_of(daemon.pid)
        deadline = time.monotonic() + 60
        while IDLE_KEYS not in display(board):
            if time.monotonic() > deadline:
                sys.exit("the phone never showed its idle screen:\n" + display(board))
            time.sleep(0.5)
        if registrar:
            deadline = time.monotonic() + 30
            while not registrar.report(0, time.monotonic())[0] and time.monotonic() < deadline:
                time.sleep(0.1)
        before = rss_kb(phone)
        print(f"vant710 resident set before the call: {before} kB", flush=True)

        for key in "300":
            control(board, "key " + key)
        if not proxy.wait_for(lambda: proxy.invite is not None, 10):
            sys.exit("the phone's INVITE never came; display:\n" + display(board))
        headers = "Require: 100rel\r\nRSeq: 1\r\n" if args.reliable else ""
        total = args.rate * args.seconds
        samples = []
        start = time.monotonic()
        next_sample = start + 1
        sent = 0
        while sent < total:
            now = time.monotonic()
            due = min(total, int((now - start) * args.rate) + 1)
            while sent < due:
                proxy.send(proxy.answer("183 Session Progress", fork_tag(sent, args.tag_length), headers))
                sent += 1
            if now >= next_sample:
                samples.append(rss_kb(phone))
                next_sample += 1
                if len(samples) % 10 == 0:
                    print(f"  {len(samples):3d} s: vant710 {samples[-1]} kB, peak {max(s for s in samples if s)} kB",
                          flush=True)
            time.sleep(0.002)
        flood_end = time.monotonic()
        time.sleep(2)
        at_hang_up = rss_kb(phone)
        samples.append(at_hang_up)
        with proxy.lock:
            counts = dict(proxy.counts)

        control(board, "key CANCEL")
        cancelled = proxy.wait_for(lambda: "CANCEL" in proxy.events, 20)
        acknowledged = proxy.wait_for(lambda: "ACK of the 487" in proxy.events, 20)
        deadline = time.monotonic() + 20
        while IDLE_KEYS not in display(board) and time.monotonic() < deadline:
            time.sleep(0.5)
        idle = IDLE_KEYS in display(board)
        for _ in range(args.after):
            time.sleep(1)
            samples.append(rss_kb(phone))
        alive = daemon.poll() is None and rss_kb(phone) is not None

        values = [s for s in samples if s is not None]
        print(f"{sent} 183s{' asking for PRACK' if args.reliable else ''} with To tags of {args.tag_length} "
              f"characters in {flood_end - start:.1f} s")
        print(f"vant710 resident set: before {before} kB, peak {max(values, default=None)} kB, "
              f"2 s after the flood {at_hang_up} kB, {args.after} s after the hang-up "
              f"{values[-1] if values else None} kB")
        print("what the phone sent the proxy until the hang-up: " +
              (", ".join(f"{k}: {v}" for k, v in sorted(counts.items())) or "nothing"))
        screen = "idle screen again" if idle else "NOT idle: " + " | ".join(display(board).splitlines()[:2])
        print(f"the call's end: CANCEL {'answered 200 and 487' if cancelled else 'NEVER CAME'}, 487 "
              f"{'acknowledged' if acknowledged else 'NOT acknowledged'}, {screen}")
        print("vant710 and lid still running" if alive else "vant710 or lid is gone")
        if registrar:
            print(registrar.summary(start, flood_end))
        return 0 if alive and cancelled and acknowledged and idle else 1
    finally:
        stop_daemon(daemon, board, args.keep)
        proxy.close()
        if registrar:
            registrar.close()


if __name__ == "__main__":
    sys.exit(main())
