"""What the soak runs of the two programs share: a scratch board's settings
log, free loopback ports, the board's control socket and /proc readings."""
import os
import socket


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


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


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
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(os.path.join(board, "control"))
    s.sendall((line + "\n").encode())
    try:
        s.recv(256)
    except socket.timeout:
        pass
    s.close()
