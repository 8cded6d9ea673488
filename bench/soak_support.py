"""What the soak runs of the two programs share: a scratch board's settings
log, free loopback ports, the board's control socket and /proc readings."""
import os
import signal
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def settings_log(texts, size=65536):
    image = bytearray()
    for text in texts:
        data = text.encode()
        length = len(data) + 2
        image += bytes([(length >> 8) & 0xFF, length & 0xFF]) + data
        if length & 1:
            image += b"\xff"
    image += b"\xff" * (size - len(image))
    return bytes(image)


def scratch_board(build, prefix, settings, application_port, app_env=""):
    """A scratch board whose flash holds the settings, with a wrapper that
    starts the build's vant710 towards application_port (app_env goes
    before it, as "NAME=value "). Returns the board and lid's environment."""
    application = os.path.abspath(os.path.join(build, "vant710"))
    board = tempfile.mkdtemp(prefix=prefix)
    with open(os.path.join(board, "mtd4"), "wb") as f:
        f.write(settings_log(settings))
    wrapper = os.path.join(board, "vant710.sh")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\n{app_env}exec '{application}' \"$@\" --server-port {application_port}\n")
    os.chmod(wrapper, 0o700)
    env = dict(os.environ, LID_BOARD_APP=wrapper)
    env.pop("LID_BOARD", None)
    return board, env


def datagrams(sock, stop, timeout, idle=None):
    """The datagrams that come to the socket, as (data, source), until the
    event `stop` is set or the socket is closed; `idle` (when given) runs
    before each wait of at most `timeout` seconds."""
    sock.settimeout(timeout)
    while not stop.is_set():
        if idle:
            idle()
        try:
            yield sock.recvfrom(65536)
        except socket.timeout:
            continue
        except OSError:
            return


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kb(pid, field):
    """A kB figure of /proc/PID/status ("VmRSS", "VmHWM"...); None once
    the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def child_of(pid):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if int(rest[1]) == pid:
            return int(entry)
    return None


def control(board, line):
    """One line to the board's control socket; its reply, up to the last
    line ("ok" or "error ..."), empty when none came within 5 s."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(os.path.join(board, "control"))
    s.sendall((line + "\n").encode())
    reply = b""
    try:
        while not (reply.endswith(b"ok\n") or reply.startswith(b"error") and reply.endswith(b"\n")):
            data = s.recv(4096)
            if not data:
                break
            reply += data
    except socket.timeout:
        pass
    s.close()
    return reply.decode(errors="replace")


def start_daemon(lid, board, lpcp_port, env):
    """Starts lid on the scratch board, in a session of its own."""
    return subprocess.Popen([lid, "--board", board, "--port", str(lpcp_port)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(board, "stderr"), "w"), start_new_session=True)


# The settings of a phone on loopback that takes SIP on `sip_port` for the
# large-request soaks.
def loopback_phone_settings(sip_port):
    return ["language:RW:English", "netmask:RW:255.0.0.0", "gateway:RW:127.0.0.1",
            "dns_server1:RW:127.0.0.1", "tone_scheme:RW:USA", "timezone:RW:UTC",
            "use_nw_port:RW:on", f"network_id_port:RW:{sip_port}", "ip_adr:RW:127.0.0.1",
            "user_name1:RW:201", "nat_detection:RW:static"]


def stop_daemon(daemon, board, keep):
    """Ends lid (and the application with it) and removes the scratch board
    unless it is to be kept."""
    os.killpg(daemon.pid, signal.SIGTERM)
    daemon.wait()
    if keep:
        print("scratch board kept in", board)
    else:
        shutil.rmtree(board, ignore_errors=True)


def wait_for_listener(port, flags, seconds):
    """True once the socket table lists a listener on the port (`flags`:
    ss's "-Hlun" for UDP, "-Hltn" for TCP); read from the table, so that no
    connection is taken from the listener."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        listing = subprocess.run(["ss", flags, f"sport = :{port}"], capture_output=True, text=True).stdout
        if listing.strip():
            return True
        time.sleep(0.05)
    return False


def wait_for_udp_port(port, seconds=60):
    """True once something listens on the UDP port: the phone is up once its
    SIP port is open."""
    return wait_for_listener(port, "-Hlun", seconds)


def wait_for_tcp_listener(port, seconds=10):
    """True once something listens on the TCP port."""
    return wait_for_listener(port, "-Hltn", seconds)


class rss_sampler:
    """Reads the resident sets of the phone and of lid every second, in a
    thread of its own, into `samples` as (phone kB, lid kB) until stopped."""

    def __init__(self, phone, daemon):
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(phone, daemon), daemon=True)
        self._thread.start()

    def _run(self, phone, daemon):
        while not self._stop.wait(1.0):
            self.samples.append((rss_kb(phone), rss_kb(daemon)))

    def stop(self):
        self._stop.set()
        self._thread.join()
