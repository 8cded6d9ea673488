#!/usr/bin/env python3
"""A flood of large requests against a phone used peer to peer: a soak run,
not part of ./test.

Starts the real lid on a scratch board with the real vant710, set up as
for the INVITE flood (no registrar, a fixed NAT setting), so that the phone
opens its SIP port as soon as its settings are loaded. One host
(127.0.0.61) then sends OPTIONS datagrams of about 31 KB at --rate per
second for --seconds: each carries its own Call-ID, From tag and branch,
together about 31,000 characters (--size, up to 65,000: datagrams of
64 KB, the largest UDP carries), which the phone's answer echoes. The
resident sets of vant710 and lid are read from /proc every second and
printed every 10 s, with their peaks.

Every answer is checked: a 200 whose Call-ID, From tag, branch and CSeq
are those of a request sent. Once a second the request sent two seconds
earlier goes again (a repetition, as a sender whose answer was lost
sends it): the phone answers it again, from the answer it kept or, once
that record gave way, as a new request; the phone's 200 to an OPTIONS
outside a call carries no To tag of its own, so both are the same text,
and the repetitions answered with the first answer's text are counted.

Halfway through the flood a call of usual size comes from another host
(127.0.0.62): its INVITE is to draw a 180, the CANCEL that follows a 200,
and the INVITE then its 487, which is acknowledged.

The phone registers at a slow registrar (127.0.0.63) that answers each
REGISTER after --registrar-delay seconds: 401 first, then 200 with Expires
20, so the phone renews every 10 s or so. Its REGISTER waits for the answer
among the pending packets that the flood's answers fill, and its 401 among
the received ones: the renewals during the flood, the challenges the phone
left unanswered and the longest time without a valid registration are
reported. --registrar-delay 0 leaves the registrar out (the phone used
peer to peer, as before).

    bench/soak_large_requests.py --build build/release --rate 100 --seconds 60

Measured on one machine, release builds, --rate 1000 --seconds 60 (about
60,000 requests of 31 KB), registrar answering after 1 s:
- 8c6803d (lists bounded by count only): 6 renewals in 79 s, no challenge
  left unanswered, no lapse; vant710 peaks at 273 MB (262 MB after).
- 0a34593 (byte budgets; only the user's calls outlive a flood): 1 renewal
  in 104 s, 2 challenges left unanswered (their REGISTER had given way to
  the flood's answers), 40 s without a registration; vant710 flat at 16 MB.
- the final code (a stranger's records give way first): 6 renewals in
  77 s, none left unanswered, no lapse; vant710 flat at 16.7 MB peak
  (15.6 MB after).
(The flood took longer than 60 s on a loaded machine; the phone answered
some 24,000 of the 60,000 requests, the kernel dropped the rest.)

Once lid took datagrams past 32 KiB, --rate 500 --seconds 40 (20,000
requests) on a machine busy with other work, registrar after 1 s:
- 31 KB requests (--size 31000), before and after: vant710 peaks at
  16.2 MB both times, lid at 6.4 and 6.5 MB; 3 renewals, no lapse, the
  call of usual size rang and was cancelled.
- 64 KB requests (--size 64000 and 65000): before, lid dropped every one
  (nothing answered, vant710 at 6 MB). After, the phone answered 15,935 and
  13,530 of them; vant710 peaks at 16.0 and 16.9 MB (15.7 MB after), lid
  at 6.6 and 7.3 MB; 6 renewals in 74 s and 3 in 40 s, none left
  unanswered, no lapse; the call rang and was cancelled.
"""
import argparse
import os
import random
import re
import socket
import sys
import threading
import time

from soak_support import (child_of, datagrams, free_port, loopback_phone_settings, rss_kb, scratch_board,
                          start_daemon, stop_daemon, wait_for_udp_port)

SOURCE = "127.0.0.61"
CALLER = "127.0.0.62"
REGISTRAR = "127.0.0.63"
# What the registrar grants, in seconds.
GRANTED = 20
# Call-ID, From tag and branch together; with the other headers the
# datagram stays below 32 KiB. --size changes it, up to what one datagram
# carries.
VARIABLE = 31000
LARGEST_VARIABLE = 65000


def long_text(rng, n):
    return rng.randbytes((n + 1) // 2).hex()[:n]


def options(sip_port, local_port, n, variable=VARIABLE):
    """The n-th request (the same text every time it is made): its text and
    its Call-ID, From tag and branch, `variable` characters together."""
    rng = random.Random(n)
    tag_length = variable // 3
    call_id = f"{n}-" + long_text(rng, variable - 2 * tag_length - len(f"{n}-")) + "@large"
    tag = long_text(rng, tag_length)
    branch = "z9hG4bK" + long_text(rng, tag_length - len("z9hG4bK"))
    text = (f"OPTIONS sip:201@127.0.0.1:{sip_port} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP {SOURCE}:{local_port};branch={branch}\r\n"
            f"From: <sip:large@{SOURCE}:{local_port}>;tag={tag}\r\n"
            f"To: <sip:201@127.0.0.1:{sip_port}>\r\n"
            f"Call-ID: {call_id}\r\n"
            f"CSeq: {n + 1} OPTIONS\r\n"
            "Max-Forwards: 70\r\n"
            "Content-Length: 0\r\n\r\n")
    return text.encode(), call_id, tag, branch


def header(text, name, compact):
    found = re.search(rf"^(?:{name}|{compact})[ \t]*:[ \t]*(.*?)\r?$", text, re.I | re.M)
    return found.group(1).strip() if found else ""


def parameter(value, name):
    found = re.search(rf";[ \t]*{name}=([^;, \t]+)", value, re.I)
    return found.group(1) if found else ""


class Answers:
    """What came back to the flooding host, checked against what was sent."""

    def __init__(self, rate):
        self.rate = rate      # every rate-th request is repeated
        self.lock = threading.Lock()
        self.sent = {}        # branch -> (Call-ID, From tag, CSeq number)
        self.first = {}       # branch -> the text of the first answer
        self.answered = set()
        self.correct = 0
        self.wrong = 0
        self.repeat_same = 0  # a repetition answered with the first answer's text
        self.repeat_other = 0  # a repetition answered with another text
        self.repeats = set()

    def take(self, data):
        text = data.decode("latin-1")
        status = text.split(" ", 2)[1] if text.startswith("SIP/2.0 ") else ""
        branch = parameter(header(text, "Via", "v"), "branch")
        with self.lock:
            expected = self.sent.get(branch)
            ok = (status == "200" and expected is not None and header(text, "Call-ID", "i") == expected[0] and
                  parameter(header(text, "From", "f"), "tag") == expected[1] and
                  header(text, "CSeq", "") == f"{expected[2]} OPTIONS")
            if not ok:
                self.wrong += 1
                return
            self.correct += 1
            if branch not in self.first:
                # Only the answers to the requests repeated later are kept.
                self.first[branch] = data if (self.sent[branch][2] - 1) % self.rate == 0 else b""
                self.answered.add(branch)
            elif branch in self.repeats:
                self.repeats.discard(branch)
                if data == self.first[branch]:
                    self.repeat_same += 1
                else:
                    self.repeat_other += 1


def receive_loop(sock, answers, stop):
    for data, _ in datagrams(sock, stop, 0.2):
        answers.take(data)


class SlowRegistrar:
    """A registrar on UDP that answers each REGISTER `delay` seconds after it
    came: 401 with a digest challenge without Authorization, else 200 with
    Expires GRANTED (the credentials are not checked). A repetition of a
    REGISTER already answered gets the same answer; one that comes while the
    answer waits is absorbed. Keeps (time, status, Call-ID, CSeq) of each
    answer to a new REGISTER."""

    def __init__(self, delay):
        self.delay = delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((REGISTRAR, 0))
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.answers = []
        self.texts = {}    # branch -> the answer sent, None while it waits
        self.waiting = []  # (due, branch, request, source), in order
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def answer_text(request):
        granted = bool(header(request, "Authorization", "Authorization"))
        lines = request.split("\r\n")
        vias = "".join(line + "\r\n" for line in lines if re.match(r"(?i)(via|v)[ \t]*:", line))
        to = header(request, "To", "t")
        if ";tag=" not in to:
            to += ";tag=slowreg"
        text = ("SIP/2.0 200 OK\r\n" if granted else "SIP/2.0 401 Unauthorized\r\n") + vias + \
            f"From: {header(request, 'From', 'f')}\r\nTo: {to}\r\nCall-ID: {header(request, 'Call-ID', 'i')}\r\n" \
            f"CSeq: {header(request, 'CSeq', 'CSeq')}\r\n"
        if granted:
            text += f"Contact: {header(request, 'Contact', 'm')};expires={GRANTED}\r\nExpires: {GRANTED}\r\n"
        else:
            text += f'WWW-Authenticate: Digest realm="slow.test", nonce="{random.randrange(10 ** 12)}", ' \
                    'algorithm=MD5\r\n'
        return text + "Content-Length: 0\r\n\r\n", granted

    def answer_due(self):
        now = time.monotonic()
        while self.waiting and self.waiting[0][0] <= now:
            _, branch, request, source = self.waiting.pop(0)
            text, granted = self.answer_text(request)
            self.texts[branch] = text
            self.sock.sendto(text.encode(), source)
            cseq = header(request, "CSeq", "CSeq").split(" ")[0]
            with self.lock:
                self.answers.append((now, 200 if granted else 401, header(request, "Call-ID", "i"),
                                     int(cseq) if cseq.isdigit() else 0))

    def run(self):
        for data, source in datagrams(self.sock, self.stop, 0.02, idle=self.answer_due):
            request = data.decode("latin-1")
            if not request.startswith("REGISTER "):
                continue
            branch = parameter(header(request, "Via", "v"), "branch")
            if branch in self.texts:
                if self.texts[branch] is not None:
                    self.sock.sendto(self.texts[branch].encode(), source)
                continue
            self.texts[branch] = None
            self.waiting.append((time.monotonic() + self.delay, branch, request, source))

    def report(self, start, end):
        """Renewals between start and end, challenges of that time left
        unanswered, the longest time without a valid registration then, and
        whether the phone had registered before."""
        with self.lock:
            answers = list(self.answers)
        grants = [a[0] for a in answers if a[1] == 200]
        before = [g for g in grants if g < start]
        during = [g for g in grants if start <= g <= end]
        unanswered = 0
        for i, (when, status, call_id, cseq) in enumerate(answers):
            if status != 401 or not start <= when <= end - 5:
                continue
            if not any(a[1] == 200 and a[2] == call_id and a[3] > cseq for a in answers[i + 1:]):
                unanswered += 1
        lapse = 0.0
        valid_until = before[-1] + GRANTED if before else start
        for g in during + [end]:
            lapse = max(lapse, g - valid_until)
            valid_until = g + GRANTED
        return len(during), unanswered, lapse, bool(before)

    def summary(self, start, end):
        """The report between start and end as a line for the reader."""
        renewals, unanswered, lapse, registered = self.report(start, end)
        return (f"registrar answering after {self.delay:g} s (grants of {GRANTED} s): "
                f"{'registered' if registered else 'NOT registered'} before the flood, "
                f"{renewals} renewals during its {end - start:.0f} s, "
                f"{unanswered} challenges left unanswered, "
                f"longest time without a valid registration {lapse:.1f} s")

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def add_registrar_option(parser):
    parser.add_argument("--registrar-delay", type=float, default=1.0,
                        help="seconds the registrar takes to answer a REGISTER (0: no registrar)")


def registrar_of(args):
    """The slow registrar the options ask for, or None."""
    if args.registrar_delay < 0 or args.registrar_delay > 30:
        sys.exit("--registrar-delay must be between 0 and 30 seconds")
    return SlowRegistrar(args.registrar_delay) if args.registrar_delay > 0 else None


def receive_buffer_errors():
    """The kernel's count of datagrams dropped for a full receive buffer,
    machine-wide (/proc/net/snmp, Udp RcvbufErrors)."""
    try:
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        return int(rows[1][rows[0].index("RcvbufErrors")])
    except (OSError, ValueError, IndexError):
        return None


def real_call(sip_port):
    """An INVITE of usual size from another host, cancelled once it rings.
    Returns what happened, in words."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((CALLER, 0))
    port = sock.getsockname()[1]
    branch = "z9hG4bK-call-" + str(random.randrange(10 ** 9))
    call_id = f"real-{random.randrange(10 ** 9)}@caller"
    via = f"SIP/2.0/UDP {CALLER}:{port};branch={branch}"
    common = (f"From: <sip:caller@{CALLER}:{port}>;tag=caller1\r\n"
              f"Call-ID: {call_id}\r\nMax-Forwards: 70\r\n")
    sdp = (f"v=0\r\no=- 1 1 IN IP4 {CALLER}\r\ns=-\r\nc=IN IP4 {CALLER}\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
    invite = (f"INVITE sip:201@127.0.0.1:{sip_port} SIP/2.0\r\nVia: {via}\r\n{common}"
              f"To: <sip:201@127.0.0.1:{sip_port}>\r\nCSeq: 1 INVITE\r\n"
              f"Contact: <sip:caller@{CALLER}:{port}>\r\nContent-Type: application/sdp\r\n"
              f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")
    cancel = (f"CANCEL sip:201@127.0.0.1:{sip_port} SIP/2.0\r\nVia: {via}\r\n{common}"
              f"To: <sip:201@127.0.0.1:{sip_port}>\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n")
    seen = []

    def wait_for(predicate, seconds, resend=None):
        deadline = time.monotonic() + seconds
        next_resend = time.monotonic() + 0.5
        sock.settimeout(0.1)
        while time.monotonic() < deadline:
            if resend and time.monotonic() >= next_resend:
                sock.sendto(resend.encode(), ("127.0.0.1", sip_port))
                next_resend = time.monotonic() + 0.5
            try:
                text = sock.recv(65536).decode("latin-1")
            except socket.timeout:
                continue
            seen.append(text.split("\r\n", 1)[0] + " (" + header(text, "CSeq", "") + ")")
            if predicate(text):
                return text
        return None

    def answer(code, method):
        return lambda t: t.startswith(f"SIP/2.0 {code} ") and header(t, "CSeq", "").endswith(method)

    try:
        sock.sendto(invite.encode(), ("127.0.0.1", sip_port))
        ringing = wait_for(answer("180", "INVITE"), 10, resend=invite)
        if not ringing:
            return "no 180 to the INVITE; seen: " + "; ".join(seen)
        sock.sendto(cancel.encode(), ("127.0.0.1", sip_port))
        if not wait_for(answer("200", "CANCEL"), 10, resend=cancel):
            return "no 200 to the CANCEL; seen: " + "; ".join(seen)
        terminated = wait_for(answer("487", "INVITE"), 10)
        if not terminated:
            return "no 487 to the INVITE; seen: " + "; ".join(seen)
        to = header(terminated, "To", "t")
        ack = (f"ACK sip:201@127.0.0.1:{sip_port} SIP/2.0\r\nVia: {via}\r\n{common}"
               f"To: {to}\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n")
        sock.sendto(ack.encode(), ("127.0.0.1", sip_port))
        return "rang (180), cancelled (200 to the CANCEL, 487 to the INVITE), acknowledged"
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rate", type=int, default=100, help="requests per second")
    parser.add_argument("--seconds", type=int, default=60, help="length of the flood")
    parser.add_argument("--size", type=int, default=VARIABLE,
                        help="characters of each request's Call-ID, From tag and branch together")
    parser.add_argument("--keep", action="store_true", help="keep the scratch board (lid's stderr)")
    add_registrar_option(parser)
    args = parser.parse_args()
    if args.rate <= 0 or args.seconds <= 0 or args.rate * args.seconds > 200000:
        sys.exit("--rate and --seconds must be positive, at most 200000 requests in all")
    if args.size < 100 or args.size > LARGEST_VARIABLE:
        sys.exit(f"--size must be between 100 and {LARGEST_VARIABLE}")

    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    settings = loopback_phone_settings(sip_port)
    registrar = registrar_of(args)
    if registrar:
        settings += ["user_pass1:RW:pw201", f"user_host1:RW:{REGISTRAR}:{registrar.port}"]
    board, env = scratch_board(args.build, "soak_large.", settings, lpcp_port)
    daemon = start_daemon(lid_path, board, lpcp_port, env)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for some seconds of answers, so that none is lost at this end
    # while the sender runs (past net.core.rmem_max only as root).
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUFFORCE, 32 * 1024 * 1024)
    except (AttributeError, PermissionError):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024 * 1024)
    sock.bind((SOURCE, 0))
    local_port = sock.getsockname()[1]
    answers = Answers(args.rate)
    stop = threading.Event()
    receiver = threading.Thread(target=receive_loop, args=(sock, answers, stop), daemon=True)
    try:
        if not wait_for_udp_port(sip_port):
            sys.exit("the phone did not open its SIP port on UDP " + str(sip_port))
        phone = child_of(daemon.pid)
        time.sleep(3)
        if registrar:
            deadline = time.monotonic() + 30
            while not registrar.report(0, time.monotonic())[0] and time.monotonic() < deadline:
                time.sleep(0.1)
        before, lid_before = rss_kb(phone), rss_kb(daemon.pid)
        print(f"vant710 resident set before the flood: {before} kB (lid {lid_before} kB)", flush=True)

        total = args.rate * args.seconds
        dropped_before = receive_buffer_errors()
        print(f"{total} requests of {len(options(sip_port, local_port, 0, args.size)[0])} to "
              f"{len(options(sip_port, local_port, total - 1, args.size)[0])} bytes", flush=True)
        receiver.start()

        def send(n):
            text, call_id, tag, branch = options(sip_port, local_port, n, args.size)
            with answers.lock:
                answers.sent[branch] = (call_id, tag, n + 1)
            sock.sendto(text, ("127.0.0.1", sip_port))
            return branch

        samples = []
        call_result = ["not placed"]
        call_thread = None
        start = time.monotonic()
        next_sample = start + 1
        flood_start = start
        sent = repeated = 0
        while sent < total:
            now = time.monotonic()
            due = min(total, int((now - start) * args.rate) + 1)
            while sent < due:
                send(sent)
                sent += 1
                if sent % args.rate == 0 and sent > 2 * args.rate:
                    # The request of two seconds ago, again.
                    again = options(sip_port, local_port, sent - 2 * args.rate, args.size)
                    with answers.lock:
                        answers.repeats.add(again[3])
                    send(sent - 2 * args.rate)
                    repeated += 1
            if call_thread is None and now - start >= args.seconds / 2:
                call_thread = threading.Thread(target=lambda: call_result.__setitem__(0, real_call(sip_port)),
                                               daemon=True)
                call_thread.start()
            if now >= next_sample:
                samples.append((rss_kb(phone), rss_kb(daemon.pid)))
                next_sample += 1
                if len(samples) % 10 == 0:
                    print(f"  {len(samples):3d} s: vant710 {samples[-1][0]} kB, lid {samples[-1][1]} kB", flush=True)
            time.sleep(0.002)
        flood_end = time.monotonic()
        # Answers still on their way, then the figures some seconds after.
        for _ in range(10):
            time.sleep(1)
            samples.append((rss_kb(phone), rss_kb(daemon.pid)))
        if call_thread is not None:
            call_thread.join(40)
        stop.set()
        receiver.join()
        alive = daemon.poll() is None and rss_kb(phone) is not None

        phone_values = [s[0] for s in samples if s[0] is not None]
        lid_values = [s[1] for s in samples if s[1] is not None]
        print(f"vant710 resident set: before {before} kB, peak {max(phone_values, default=None)} kB, "
              f"10 s after the flood {phone_values[-1] if phone_values else None} kB")
        print(f"lid resident set: before {lid_before} kB, peak {max(lid_values, default=None)} kB, "
              f"10 s after the flood {lid_values[-1] if lid_values else None} kB")
        print("vant710 and lid still running" if alive else "vant710 or lid is gone")
        with answers.lock:
            print(f"requests sent: {sent}, answered correctly: {len(answers.answered)}, "
                  f"wrong or unknown answers: {answers.wrong}")
            print(f"repetitions sent: {repeated}, answered with the first answer's text: {answers.repeat_same}, "
                  f"with another text: {answers.repeat_other}, unanswered: {len(answers.repeats)}")
        print(f"a call from {CALLER} during the flood: {call_result[0]}")
        if registrar:
            print(registrar.summary(flood_start, flood_end))
        dropped_after = receive_buffer_errors()
        if dropped_before is not None and dropped_after is not None:
            print(f"datagrams the kernel dropped for full receive buffers meanwhile (any socket of the machine): "
                  f"{dropped_after - dropped_before}")
        return 0 if alive else 1
    finally:
        stop.set()
        sock.close()
        stop_daemon(daemon, board, args.keep)
        if registrar:
            registrar.close()


if __name__ == "__main__":
    sys.exit(main())
