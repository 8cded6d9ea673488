#!/usr/bin/env python3
"""Requests per second of the phone's web server through lid's TCP tunnels,
beside nginx serving the same page, already expanded, on the same machine.

A simulated board runs lid, which starts the phone application with a web
root holding one template page; a small load generator (threads, each
opening a connection per request, HTTP/1.0) asks for the page for a few
seconds, first from the phone, then from nginx. Nothing asserts on time:
the figures and their ratio are printed.

Usage:
    bench/bench_web_tunnels.py [build directory with lid and vant710] [seconds] [threads]
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_like_page():
    rows = []
    for _ in range(20):
        rows.append('<tr><td class="form"><?lng index_dialnumber ?></td><td class="form">'
                    '<?ssi variable http_port ?></td></tr>\n<tr><td><?lng index_dialnumberbutton ?></td>'
                    '<td>' + 'x' * 300 + '</td></tr>\n')
    return ('<html><head><title><?lng web_language_name ?></title></head><body><table>\n' + ''.join(rows) +
            '</table></body></html>\n')


def fetch(port, path="/index.htm", timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.0\r\nHost: bench\r\n\r\n" % path).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def load(port, seconds, threads):
    count = [0] * threads
    errors = [0] * threads
    stop = time.monotonic() + seconds

    def worker(i):
        while time.monotonic() < stop:
            try:
                reply = fetch(port)
                if reply.startswith(b"HTTP/1.1 200"):
                    count[i] += 1
                else:
                    errors[i] += 1
            except OSError:
                errors[i] += 1

    started = time.monotonic()
    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return sum(count) / (time.monotonic() - started), sum(errors)


def wait_for_port(port, within):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            if fetch(port).startswith(b"HTTP/1.1 200"):
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    lid = os.path.abspath(os.path.join(build, "lid"))
    vant710 = os.path.abspath(os.path.join(build, "vant710"))
    for program in (lid, vant710):
        if not os.access(program, os.X_OK):
            sys.exit("no %s: build lid and vant710 first" % program)
    work = tempfile.mkdtemp(prefix="bench_web_")
    os.chmod(work, 0o755)  # nginx's worker may run as another user
    processes = []
    try:
        board = os.path.join(work, "board")
        html = os.path.join(work, "html") + "/"
        os.makedirs(board)
        os.makedirs(html)
        with open(html + "index.htm", "w") as f:
            f.write(status_like_page())
        http_port, app_port = free_port(), free_port()
        subprocess.run([sys.executable, os.path.join(HERE, "..", "scripts", "board_settings.py"), board,
                        "http_port=%d" % http_port, "https_port=%d" % free_port()], check=True)
        wrapper = os.path.join(board, "vant710.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec '%s' \"$@\" --html-dir '%s' --server-port %d\n" % (vant710, html, app_port))
        os.chmod(wrapper, 0o700)
        env = dict(os.environ, LID_BOARD_APP=wrapper)
        env.pop("LID_BOARD", None)
        processes.append(subprocess.Popen([lid, "--board", board, "--port", str(app_port)], env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True))
        if not wait_for_port(http_port, 60):
            sys.exit("the phone's web port never answered")
        expanded = fetch(http_port).split(b"\r\n\r\n", 1)[1]

        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        nginx_port = free_port()
        root = os.path.join(work, "nginx")
        os.makedirs(root)
        with open(os.path.join(root, "index.htm"), "wb") as f:
            f.write(expanded)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write("daemon off;\npid nginx.pid;\nerror_log stderr error;\nworker_processes 1;\n"
                    "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
                    "  client_body_temp_path tmp-body;\n  proxy_temp_path tmp-proxy;\n"
                    "  fastcgi_temp_path tmp-fcgi;\n  uwsgi_temp_path tmp-uwsgi;\n  scgi_temp_path tmp-scgi;\n"
                    "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n" % (nginx_port, root))
        processes.append(subprocess.Popen([nginx, "-p", work, "-c", os.path.join(work, "nginx.conf")],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True))
        # nginx answers "HTTP/1.1 200 OK".
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if fetch(nginx_port).startswith(b"HTTP/1.1 200"):
                    break
            except OSError:
                time.sleep(0.1)

        phone_rate, phone_errors = load(http_port, seconds, threads)
        nginx_rate, nginx_errors = load(nginx_port, seconds, threads)
        print("page of %d bytes after expansion, %d threads, %.1f s each" % (len(expanded), threads, seconds))
        print("phone through lid's tunnels: %8.0f requests/s (%d failed)" % (phone_rate, phone_errors))
        print("nginx, page pre-expanded:    %8.0f requests/s (%d failed)" % (nginx_rate, nginx_errors))
        if nginx_rate > 0:
            print("ratio phone / nginx: %.3f" % (phone_rate / nginx_rate))
    finally:
        for p in processes:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
