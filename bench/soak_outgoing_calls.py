#!/usr/bin/env python3
"""Outgoing calls through the real daemon: a soak run, not part of ./test.

Starts the real lid on a scratch board with the real phone application
behind a relay of this script (which hands the application its test
request "TEST COMMAND", as the user interface would give DIAL and CLOSE),
and sipp's built-in UAS as the called party on loopback.

1. Calls per second: DIAL, the 200 and our ACK, then CLOSE and the answer
   to our BYE, one call after the other, for --calls calls.
2. Resident memory of the application with 10 and with 100 calls up at
   once (each answered and held), then all closed.

    bench/soak_outgoing_calls.py --build build/release --calls 500
"""
import argparse
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from soak_support import child_of, free_port, rss_kb, scratch_board


def split_messages(buffer):
    """Whole LPCP messages at the front of the buffer, and the rest."""
    messages = []
    while True:
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            break
        head = buffer[:end]
        match = re.search(rb"\r\nContent-Length: *(\d+)", head, re.IGNORECASE)
        length = int(match.group(1)) if match else 0
        if len(buffer) < end + 4 + length:
            break
        messages.append(buffer[:end + 4 + length])
        buffer = buffer[end + 4 + length:]
    return messages, buffer


class relay:
    """Passes LPCP between lid and the application, injects test requests
    between whole messages of lid, and counts what the application logged
    and what answers to BYE reached it."""

    def __init__(self, listener, application_port):
        self.listener = listener
        self.application_port = application_port
        self.lock = threading.Condition()
        self.pending = []
        self.log = []
        self.connected = set()
        self.bye_answers = 0
        self.stop = False
        self.cseq = 50000

    def inject(self, word, *args):
        text = f"TEST COMMAND LPCP/1.1\r\nWord: {word}\r\n"
        for n, a in enumerate(args, 1):
            text += f"A{n}: {a}\r\n"
        with self.lock:
            self.cseq += 1
            self.pending.append((text + f"CSeq: {self.cseq}\r\n\r\n").encode())

    def wait_for(self, predicate, seconds=20):
        deadline = time.monotonic() + seconds
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("timed out; the application's last log lines:\n" + "".join(self.log[-15:]))
                self.lock.wait(left)

    def is_connected(self, name):
        return name in self.connected

    def run(self):
        lid, _ = self.listener.accept()
        application = None
        for _ in range(400):
            try:
                application = socket.create_connection(("127.0.0.1", self.application_port))
                break
            except OSError:
                time.sleep(0.05)
        for s in (lid, application):
            # Small messages go at once, as between lid and the application.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setblocking(False)
        from_lid, from_application = b"", b""
        selector = selectors.DefaultSelector()
        selector.register(lid, selectors.EVENT_READ, "lid")
        selector.register(application, selectors.EVENT_READ, "app")
        while not self.stop:
            with self.lock:
                injections, self.pending = self.pending, []
            for text in injections:
                application.sendall(text)
            for key, _ in selector.select(0.005):
                data = key.fileobj.recv(262144)
                if not data:
                    return
                if key.data == "lid":
                    from_lid += data
                    messages, from_lid = split_messages(from_lid)
                    for m in messages:
                        application.sendall(m)
                        if m.startswith(b"TUNNEL UDP PDU") and b"\r\n\r\nSIP/2.0 200 " in m and b" BYE\r\n" in m:
                            with self.lock:
                                self.bye_answers += 1
                                self.lock.notify_all()
                else:
                    from_application += data
                    messages, from_application = split_messages(from_application)
                    for m in messages:
                        lid.sendall(m)
                        if m.startswith(b"TUNNEL UDP PDU") and b"\r\nName: SYSLOG\r\n" in m:
                            line = m.split(b"\r\n\r\n", 1)[1].decode(errors="replace")
                            with self.lock:
                                self.log.append(line)
                                found = re.search(r"Stack event: CONNECTED\|([^|]*)\|", line)
                                if found:
                                    self.connected.add(found.group(1))
                                self.lock.notify_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--calls", type=int, default=500)
    args = parser.parse_args()

    lid_path = os.path.abspath(os.path.join(args.build, "lid"))
    sip_port = free_port(socket.SOCK_DGRAM)
    uas_port = free_port(socket.SOCK_DGRAM)  # free on 127.0.0.1, so on 127.0.3.1 as a rule
    application_port = free_port()
    board, env = scratch_board(args.build, "soak_calls.",
                               ["use_nw_port:RW:on", f"network_id_port:RW:{sip_port}", "ip_adr:RW:127.0.0.1",
                                "syslog_server:RW:127.0.0.2", "log_level:RW:5", "user_name1:RW:201"],
                               application_port, app_env="VANT710_TEST_HOOKS=1 ")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    link = relay(listener, application_port)
    thread = threading.Thread(target=link.run, daemon=True)
    thread.start()
    daemon = subprocess.Popen([lid_path, "--board", board, "--port", str(listener.getsockname()[1])], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(board, "stderr"), "w"), start_new_session=True)
    uas = subprocess.Popen(["sipp", "-sn", "uas", "-i", "127.0.3.1", "-p", str(uas_port), "-nostdin"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    target = f"sip:uas@127.0.3.1:{uas_port}"
    try:
        # The application logs once its settings are loaded.
        link.wait_for(lambda: len(link.log) > 0, 60)
        time.sleep(1)
        phone_pid = child_of(daemon.pid)

        # 1. One call after the other.
        start = time.monotonic()
        for n in range(args.calls):
            name = f"s{n}"
            link.inject("DIAL", name, target)
            link.wait_for(lambda: link.is_connected(name))
            link.inject("CLOSE", name)
            link.wait_for(lambda: link.bye_answers > n)
        elapsed = time.monotonic() - start
        print(f"{args.calls} calls DIAL -> 200 -> ACK -> CLOSE -> BYE answered, one after the other: "
              f"{elapsed:.2f} s, {args.calls / elapsed:.1f} calls per second")
        time.sleep(0.5)

        # 2. Calls held up at once.
        print(f"application resident set with no call up: {rss_kb(phone_pid)} kB")
        up = 0
        for held in (10, 100):
            while up < held:
                name = f"h{up}"
                link.inject("DIAL", name, target)
                link.wait_for(lambda: link.is_connected(name))
                up += 1
            time.sleep(0.5)
            print(f"application resident set with {held} calls up: {rss_kb(phone_pid)} kB")
        answered = link.bye_answers
        for n in range(up):
            link.inject("CLOSE", f"h{n}")
        link.wait_for(lambda: link.bye_answers >= answered + up, 60)
        time.sleep(1)
        print(f"application resident set after closing them: {rss_kb(phone_pid)} kB")
    finally:
        link.stop = True
        os.killpg(uas.pid, signal.SIGTERM)
        os.killpg(daemon.pid, signal.SIGTERM)
        daemon.wait()
        uas.wait()
        shutil.rmtree(board, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
