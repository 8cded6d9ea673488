#!/usr/bin/env python3
"""An INVITE flood against a phone used peer to peer: a soak run, not part
of ./test.

Starts the real lid on a scratch board with the real vant710, set up with
no registrar and a fixed NAT setting (no STUN, no UPnP), so that the phone
opens its SIP port as soon as its settings are loaded. Then sipp sends
INVITEs to that port on loopback (from 127.0.0.61: sent from the phone's
own address 127.0.0.1 they draw no answer) at --rate per second for
--seconds: each INVITE goes once (no retransmission) and is never
cancelled; a final error answer is acknowledged, as a caller does (ACK
with the INVITE's branch and the answer's To tag), and so is a 200, which
the call then ends with a BYE; sipp ends a call that has no final answer
after --wait ms, and counts the answers by status code.

The lengths of From tag and branch change from call to call (two fields of
sipp's injection file per call), and with them the length of what the
phone keeps of each message, so that it lands on every buffer size of its
string pools. (sipp finds a call by the Call-ID it made, so the Call-ID is
the call's number and "@flood"; the From tag makes up for its digits.) On
every second call the transaction mark of the INVITE or of the ACK
(method, request URI, Call-ID, both tags, CSeq number and method, branch,
source host) has exactly one of the --sizes, in turn; the other calls step
through every length of those marks from the shortest to past the largest
size, which moves the phone's answers and its other records over every
length too. The resident memory of the application (and of lid) is read
from /proc every second.

    bench/soak_invite_flood.py --build build/release --rate 2000 --seconds 180

With --scenario uac, sipp's built-in caller sends the INVITEs instead, as it
is: it waits for a 200 without end and takes any other final answer as
unexpected, and its default behaviours then end the call. Once the flood's
time is over, sipp is stopped a few seconds later rather than waiting for
the calls that still ring.

Prints the application's resident set before the flood, its peak, its
value at the end of the flood and some seconds later and every 30 s of the
flood, and the answers sipp received, by status code.
"""
import argparse
import csv
import glob
import os
import signal
import socket
import subprocess
import sys
import time

from soak_support import (child_of, free_port, loopback_phone_settings, rss_kb, rss_sampler, scratch_board,
                          start_daemon, status_kb, stop_daemon, wait_for_udp_port)

# Status codes sipp waits for after each INVITE; any other one is counted
# as unexpected.
ANSWERS = ("100", "180", "183", "400", "403", "480", "486", "488", "500", "503", "603")

# Call-ID, From tag and branch. The Call-ID is the call's number n and
# "@flood" (sipp's -cid_str); the From tag ends with "1" and 6 - digits(n)
# zeros, so that the two are the same length in every call below a million;
# the branch ends with 1000000 + n as sipp prints a number (14 characters).
CALL_ID_FORMAT = "%u@flood"
CALL_ID = "[call_id]"
FROM_TAG = "[field0][$fill]"
BRANCH = "z9hG4bK[field1][$n]"
FIXED_LENGTH = len("1000000@flood") + len("z9hG4bK") + len("1000001.000000")
SOURCE = "127.0.0.61"

SCENARIO_HEAD = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="invite flood">
  <nop>
    <action>
      <assignstr assign_to="cn" value="[call_number]"/>
      <todouble assign_to="n" variable="cn"/>
      <add assign_to="n" value="1000000"/>
      <assignstr assign_to="ns" value="[$n]"/>
      <ereg regexp="^10*" search_in="var" variable="ns" assign_to="fill"/>
    </action>
  </nop>
  <send>
    <![CDATA[

      INVITE sip:201@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=BRANCH
      From: "flood" <sip:flood@[local_ip]:[local_port]>;tag=FROM_TAG
      To: <sip:201@[remote_ip]:[remote_port]>
      Call-ID: CALL_ID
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

def in_call_request(method, branch, cseq):
    """A request of the call after the INVITE's answer, to the answer's To."""
    return f"""  <send>
    <![CDATA[

      {method} sip:201@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch={branch}
      From: "flood" <sip:flood@[local_ip]:[local_port]>;tag=FROM_TAG
      [last_To:]
      Call-ID: CALL_ID
      CSeq: {cseq}
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
"""


# A 200 is acknowledged (with a branch of its own) and the call ended with a
# BYE; a final error answer is acknowledged with the INVITE's branch.
SCENARIO_TAIL = ('  <recv response="200" timeout="{wait}" ontimeout="done"/>\n' +
                 in_call_request("ACK", "z9hG4bK-ack-[$n]", "1 ACK") +
                 in_call_request("BYE", "z9hG4bK-bye-[$n]", "2 BYE") +
                 '  <recv response="200" timeout="{wait}" ontimeout="done" next="done"/>\n'
                 '  <label id="error"/>\n' +
                 in_call_request("ACK", "BRANCH", "1 ACK") +
                 '  <label id="done"/>\n</scenario>\n')

# Provisional answers keep the call waiting; a final error answer is
# acknowledged.
PROVISIONAL = ("100", "180", "183")


def fill(text):
    return text.replace("CALL_ID", CALL_ID).replace("FROM_TAG", FROM_TAG).replace("BRANCH", BRANCH)


def scenario(wait_ms):
    text = fill(SCENARIO_HEAD)
    for code in ANSWERS:
        target = "" if code in PROVISIONAL else ' next="error"'
        text += f'  <recv response="{code}" optional="true"{target}/>\n'
    return text + fill(SCENARIO_TAIL).format(wait=wait_ms)


def mark_lengths(sip_port):
    """The length of the transaction mark of the flood's INVITE and of its
    ACK without the variable parts (Call-ID, From tag and branch): method,
    request URI, the phone's To tag (10 characters, in the ACK), CSeq
    number and method, and the source host."""
    uri = len(f"sip:201@127.0.0.1:{sip_port}")
    invite = len("INVITE") + uri + len("1") + len("INVITE") + len(SOURCE)
    ack = len("ACK") + uri + 10 + len("1") + len("ACK") + len(SOURCE)
    return invite, ack


def padding(i, n):
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(letters[(i + k) % len(letters)] for k in range(n))


def row(i, variable):
    """A line of the injection file whose Call-ID, From tag and branch
    together are `variable` characters long (at least FIXED_LENGTH)."""
    free = variable - FIXED_LENGTH
    tag = free // 3
    return f"{padding(i, tag)};{padding(i + 1, free - tag)};"


def injection_lines(sip_port, sizes):
    """Every second line lands the INVITE's or the ACK's mark on one of the
    sizes, in turn; the others step through every length of the marks from
    the shortest to past the largest size."""
    invite, ack = mark_lengths(sip_port)
    shortest = FIXED_LENGTH
    targets = [size - base for size in sizes for base in (invite, ack) if size - base >= shortest]
    longest = max(sizes) + 8 - min(invite, ack)
    lines = ["SEQUENTIAL"]
    for k, variable in enumerate(range(shortest, longest + 1)):
        lines.append(row(2 * k, variable))
        lines.append(row(2 * k + 1, targets[k % len(targets)]))
    return lines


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
    parser.add_argument("--sizes", default="116,244,500,1012,2036",
                        help="buffer sizes the marks of INVITEs and ACKs land on")
    parser.add_argument("--scenario", choices=("flood", "uac"), default="flood",
                        help="flood: the scenario above; uac: sipp's built-in caller")
    parser.add_argument("--keep", action="store_true", help="keep the scratch board (sipp's files, lid's stderr)")
    args = parser.parse_args()

    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    lpcp_port = free_port()
    sip_port = free_port(socket.SOCK_DGRAM)
    board, env = scratch_board(args.build, "soak_invites.",
                               loopback_phone_settings(sip_port), lpcp_port)
    with open(os.path.join(board, "flood.xml"), "w") as f:
        f.write(scenario(args.wait))
    with open(os.path.join(board, "lengths.csv"), "w") as f:
        f.write("\n".join(injection_lines(sip_port, [int(s) for s in args.sizes.split(",")])) + "\n")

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

        sampler = rss_sampler(phone, daemon.pid)
        samples = sampler.samples
        calls = args.rate * args.seconds
        ports = ["-i", SOURCE, "-p", str(free_port(socket.SOCK_DGRAM)), "-mp", str(free_port(socket.SOCK_DGRAM))]
        pace = ["-r", str(args.rate), "-rp", "1000", "-m", str(calls)]
        if args.scenario == "uac":
            command = ["sipp", "-sn", "uac"] + ports + pace + ["-trace_counts", "-fd", "1", "-nostdin"]
        else:
            command = (["sipp", "-sf", "flood.xml", "-inf", "lengths.csv", "-cid_str", CALL_ID_FORMAT] + ports + pace +
                       ["-l", str(args.rate * (args.wait // 1000 + 5)), "-nr", "-recv_timeout", str(args.wait),
                        "-default_behaviors", "none", "-trace_counts", "-fd", "1", "-nostdin"])
        command.append(f"127.0.0.1:{sip_port}")
        print("sipp:", " ".join(command), flush=True)
        start = time.monotonic()
        sipp = subprocess.Popen(command, cwd=board, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(board, "sipp.err"), "w"), start_new_session=True)
        # The INVITEs all go out by rate * seconds; sipp then still waits for
        # the answers to the last ones.
        while sipp.poll() is None and time.monotonic() - start < args.seconds:
            time.sleep(0.2)
        flood_samples = len(samples)
        end = rss_kb(phone)
        lid_end = rss_kb(daemon.pid)
        try:
            # sipp's own caller waits for a 200 to the calls that still ring.
            sipp.wait(5 if args.scenario == "uac" else args.wait / 1000 + 120)
        except subprocess.TimeoutExpired:
            os.killpg(sipp.pid, signal.SIGTERM)
            sipp.wait()
        elapsed = time.monotonic() - start
        time.sleep(10)
        sampler.stop()
        settled = rss_kb(phone)
        high_water = status_kb(phone, "VmHWM")
        alive = daemon.poll() is None and rss_kb(phone) is not None

        phone_values = [s[0] for s in samples if s[0] is not None]
        lid_values = [s[1] for s in samples if s[1] is not None]
        print(f"sipp ran {elapsed:.1f} s, exit code {sipp.returncode}")
        print(f"vant710 resident set: before {before} kB, peak {max(phone_values, default=None)} kB, "
              f"end of flood {end} kB, 10 s after {settled} kB ({len(phone_values)} samples); "
              f"high-water mark {high_water} kB")
        series = [samples[i][0] for i in range(29, flood_samples, 30)]
        print("vant710 resident set every 30 s of the flood: " + ", ".join(f"{v} kB" for v in series))
        print(f"lid resident set: before {lid_before} kB, peak {max(lid_values, default=None)} kB, "
              f"end of flood {lid_end} kB")
        print("vant710 and lid still running" if alive else "vant710 or lid is gone")
        counts = answer_counts(board)
        if counts is None:
            print("no message counts from sipp; its errors:\n" + open(os.path.join(board, "sipp.err")).read())
            return 1
        print(f"INVITEs sent: {counts.get(('INVITE', 'Sent'), 0)}, ACKs sent: {counts.get(('ACK', 'Sent'), 0)}")
        for code in ANSWERS + ("200",):
            got = counts.get((code, "Recv"), 0)
            if got:
                print(f"  answers {code}: {got}")
        print(f"unexpected messages: "
              f"{sum(v for (_, kind), v in counts.items() if kind == 'Unexp')}")
    finally:
        if sipp is not None and sipp.poll() is None:
            os.killpg(sipp.pid, signal.SIGTERM)
            sipp.wait()
        stop_daemon(daemon, board, args.keep)


if __name__ == "__main__":
    sys.exit(main())
