#!/usr/bin/env python3
"""Two calls' media through the daemon: a soak run, not part of ./test.

Starts the real lid (on a scratch board, the test itself standing in for the
phone application on LPCP), opens both media channels with RTP RECV and
RTP SEND to two UDP peers on loopback, feeds the handset microphone a tone,
and lets each peer send 50 mu-law packets a second while it receives the
daemon's. After the run it reads lid's CPU time from /proc and prints the
CPU per RTP packet (sent and received by lid).

    bench/soak_rtp_calls.py --build build/release --seconds 60
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from soak_support import free_port, control


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


class peer:
    """One far end: sends 50 packets a second to lid and counts lid's."""

    def __init__(self, lid_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.lid_port = lid_port
        self.sent = 0
        self.received = 0
        self.stop = False

    def run(self):
        sequence, timestamp = 1, 0
        payload = bytes([0x7F] * 160)
        next_send = time.monotonic()
        while not self.stop:
            now = time.monotonic()
            if now >= next_send:
                header = bytes([0x80, 0, (sequence >> 8) & 0xFF, sequence & 0xFF]) + timestamp.to_bytes(4, "big") \
                    + (0x5EED0000 + self.port).to_bytes(4, "big")
                self.sock.sendto(header + payload, ("127.0.0.1", self.lid_port))
                self.sent += 1
                sequence = (sequence + 1) & 0xFFFF
                timestamp = (timestamp + 160) & 0xFFFFFFFF
                next_send += 0.02
            try:
                self.sock.recv(2048)
                self.received += 1
            except socket.timeout:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()

    lid = os.path.abspath(os.path.join(args.build, "lid"))
    board = tempfile.mkdtemp(prefix="soak_rtp.")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    lpcp_port = listener.getsockname()[1]
    env = dict(os.environ, LID_BOARD_APP="/bin/true")
    env.pop("LID_BOARD", None)
    daemon = subprocess.Popen([lid, "--board", board, "--port", str(lpcp_port)], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(board, "stderr"), "w"), start_new_session=True)
    try:
        listener.settimeout(60)
        connection, _ = listener.accept()
        connection.settimeout(30)
        received = b""
        while b"SETTINGS END" not in received:
            received += connection.recv(65536)

        def ask(text):
            connection.sendall(text.encode())
            time.sleep(0.05)
            try:
                connection.recv(65536)
            except socket.timeout:
                pass

        control(board, "mic handset tone 1000")
        peers = []
        for channel in (0, 1):
            lid_port = free_port(socket.SOCK_DGRAM)
            p = peer(lid_port)
            peers.append(p)
            ask(f"RTP RECV LPCP/1.1\r\nChannel: RTP{channel}\r\nPort: {lid_port} 0\r\nCSeq: {10 + channel}\r\n\r\n")
            ask(f"RTP SEND LPCP/1.1\r\nChannel: RTP{channel}\r\nRemote: 127.0.0.1:{p.port}\r\nType: 0\r\n"
                f"SymRTP: false\r\nCSeq: {20 + channel}\r\n\r\n")
        threads = [threading.Thread(target=p.run) for p in peers]
        start_cpu = cpu_seconds(daemon.pid)
        for t in threads:
            t.start()
        time.sleep(args.seconds)
        for p in peers:
            p.stop = True
        for t in threads:
            t.join()
        used = cpu_seconds(daemon.pid) - start_cpu
        packets = sum(p.sent + p.received for p in peers)
        print(f"{args.seconds} s, two calls: lid sent {sum(p.received for p in peers)} and received "
              f"{sum(p.sent for p in peers)} RTP packets")
        print(f"lid CPU {used:.2f} s = {100 * used / args.seconds:.1f} % of one core, "
              f"{1e6 * used / max(packets, 1):.1f} us per packet")
    finally:
        os.killpg(daemon.pid, signal.SIGTERM)
        daemon.wait()
        shutil.rmtree(board, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
