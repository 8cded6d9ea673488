#!/usr/bin/env python3
"""An INVITE flood against a phone used peer to peer: a soak run, not part
of ./test.

Starts the real lid on a scratch board with the real vant710, set up with
no registrar and a fixed NAT setting (no STUN, no UPnP), so that the phone
opens its SIP port as soon as its settings are loaded. Then sipp sends
INVITEs to that port on loopback (from 127.0.0.61: sent from the phone's
own address 127.0.0.1 they draw no answer) at --rate per second for
--seconds: each INVITE goes once (no retransmission), is never cancelled
and never acknowledged; sipp ends each call at its first answer, or after
--wait ms without one, and counts the calls by their first answer. The
resident memory of the application (and of lid) is read from /proc every
second.

    bench/soak_invite_flood.py --build build/release --rate 2000 --seconds 120

Prints the application's resident set before the flood, its peak and its
value at the end of the flood and some seconds later, and the answers sipp
received, by the status code of each call's first answer.
"""
import argparse
import csv
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from soak_support import child_of, free_port, rss_kb, scratch_board, start_daemon, wait_for_udp_port

# Status codes sipp waits for after each INVITE; any other one is counted
# as unexpected.
ANSWERS = ("100", "180", "183", "400", "403", "480", "486", "488", "500", "503", "603")

SCENARIO_HEAD = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="invite flood">
  <send>
    <![CDATA[

      INVITE sip:201@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "flood" <sip:flood@[local_ip]:[local_port]>;tag=[call_number]flood
      To: <sip:201@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:flood@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
      a=rtpmap:0 PCMU/8000

    ]]>
  </send>
"""

SCENARIO_TAIL = """  <recv response="200" timeout="{wait}" ontimeout="done"/>
  <label id="done"/>
</scenario>
"""


def scenario(wait_ms):
    text = SCENARIO_HEAD
    for code in ANSWERS:
        text += f'  <recv response="{code}" optional="true" next="done"/>\n'
    return text + SCENARIO_TAIL.format(wait=wait_ms)


def answer_counts(directory):
    """Answers by status code and the unexpected messages, from the last
    row of sipp's message counts."""
    files = glob.glob(os.path.join(directory, "*_counts.csv"))
    if not files:
        return None
    with open(files[0]) as f:
        rows = list(csv.reader(f, delimiter=";"))
    if len(rows) < 2:
        return None
    last = dict(zip(rows[0], rows[-1]))
    counts = {}
    for key, value in last.items():
        parts = key.split("_")
        if len(parts) == 3 and value.strip().isdigit():
            counts[(parts[1], parts[2])] = counts.get((parts[1], parts[2]), 0) + int(value)
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rate", type=int, default=2000, help="INVITEs per second")
    parser.add_argument("--seconds", type=int, default=120, help="length of the flood")
    parser.add_argument("--wait", type=int, default=3000, help="ms sipp waits for answers to each INVITE")
    parser.add_argument("--keep", action="store_true", help="keep the scratch board (sipp's files, lid's stderr)")
    args = parser.parse_args()

    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    board, env = scratch_board(args.build, "soak_invites.",
                               ["language:RW:English", "netmask:RW:255.0.0.0", "gateway:RW:127.0.0.1",
                                "dns_server1:RW:127.0.0.1", "tone_scheme:RW:USA", "timezone:RW:UTC",
                                "use_nw_port:RW:on", f"network_id_port:RW:{sip_port}", "ip_adr:RW:127.0.0.1",
                                "user_name1:RW:201", "nat_detection:RW:static"], lpcp_port)
    with open(os.path.join(board, "flood.xml"), "w") as f:
        f.write(scenario(args.wait))

    daemon = start_daemon(lid_path, board, lpcp_port, env)
    sipp = None
    try:
        if not wait_for_udp_port(sip_port):
            sys.exit("the phone did not open its SIP port on UDP " + str(sip_port))
        phone = child_of(daemon.pid)
        time.sleep(3)
        before = rss_kb(phone)
        lid_before = rss_kb(daemon.pid)
        print(f"vant710 resident set before the flood: {before} kB (lid {lid_before} kB)", flush=True)

        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(1.0):
                samples.append((rss_kb(phone), rss_kb(daemon.pid)))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        calls = args.rate * args.seconds
        command = ["sipp", "-sf", "flood.xml", "-i", "127.0.0.61", "-p", str(free_port(socket.SOCK_DGRAM)),
                   "-mp", str(free_port(socket.SOCK_DGRAM)), "-r", str(args.rate), "-rp", "1000",
                   "-m", str(calls), "-l", str(args.rate * (args.wait // 1000 + 5)), "-nr",
                   "-recv_timeout", str(args.wait), "-default_behaviors", "none", "-trace_counts", "-fd", "1",
                   "-nostdin",
                   f"127.0.0.1:{sip_port}"]
        print("sipp:", " ".join(command), flush=True)
        start = time.monotonic()
        sipp = subprocess.Popen(command, cwd=board, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(board, "sipp.err"), "w"), start_new_session=True)
        # The INVITEs all go out by rate * seconds; sipp then still waits for
        # the answers to the last ones.
        while sipp.poll() is None and time.monotonic() - start < args.seconds:
            time.sleep(0.2)
        end = rss_kb(phone)
        lid_end = rss_kb(daemon.pid)
        try:
            sipp.wait(args.wait / 1000 + 120)
        except subprocess.TimeoutExpired:
            os.killpg(sipp.pid, signal.SIGTERM)
            sipp.wait()
        elapsed = time.monotonic() - start
        time.sleep(10)
        stop.set()
        sampler.join()
        settled = rss_kb(phone)
        alive = daemon.poll() is None and rss_kb(phone) is not None

        phone_values = [s[0] for s in samples if s[0] is not None]
        lid_values = [s[1] for s in samples if s[1] is not None]
        print(f"sipp ran {elapsed:.1f} s, exit code {sipp.returncode}")
        print(f"vant710 resident set: before {before} kB, peak {max(phone_values, default=None)} kB, "
              f"end of flood {end} kB, 10 s after {settled} kB ({len(phone_values)} samples)")
        print(f"lid resident set: before {lid_before} kB, peak {max(lid_values, default=None)} kB, "
              f"end of flood {lid_end} kB")
        print("vant710 and lid still running" if alive else "vant710 or lid is gone")
        counts = answer_counts(board)
        if counts is None:
            print("no message counts from sipp; its errors:\n" + open(os.path.join(board, "sipp.err")).read())
            return 1
        print(f"INVITEs sent: {counts.get(('INVITE', 'Sent'), 0)}")
        answered = 0
        for code in ANSWERS + ("200",):
            got = counts.get((code, "Recv"), 0)
            answered += got
            if got:
                print(f"  calls whose first answer was {code}: {got}")
        print(f"calls answered: {answered}; unexpected messages: "
              f"{sum(v for (_, kind), v in counts.items() if kind == 'Unexp')}")
    finally:
        if sipp is not None and sipp.poll() is None:
            os.killpg(sipp.pid, signal.SIGTERM)
            sipp.wait()
        os.killpg(daemon.pid, signal.SIGTERM)
        daemon.wait()
        if args.keep:
            print("scratch board kept in", board)
        else:
            shutil.rmtree(board, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
