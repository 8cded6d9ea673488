#!/usr/bin/env python3
"""Adds settings to the settings log of a simulated board, while lid is stopped.

The log is the partition file "mtd4" of the board directory: records of a
big-endian 16-bit length (the text's length plus 2), the text
"name:permission:value", and one pad byte 0xFF after an odd length; erased
bytes (0xFF) after the last record. lid loads the log at its next start; a
later record of a name replaces an earlier one.

Usage:
    board_settings.py build/board-state firmware=http://127.0.0.1:8080/fw.bin \\
        update_host_f=127.0.0.1:8080 update_policy=auto_update
"""

import os
import re
import sys

LOG_SIZE = 65536
NAME = re.compile(r"^[A-Za-z0-9_]+$")


def log_end(log):
    at = 0
    while at + 2 <= len(log):
        length = (log[at] << 8) | log[at + 1]
        if length == 0xFFFF or length < 2 or at + length > len(log):
            break
        at += length + (length & 1)
    return at


def record(text):
    length = len(text) + 2
    out = bytes([length >> 8, length & 0xFF]) + text
    return out + b"\xff" if length & 1 else out


def main(argv):
    if len(argv) < 2 or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    path = os.path.join(argv[0], "mtd4")
    try:
        with open(path, "rb") as f:
            log = bytearray(f.read())
    except FileNotFoundError:
        log = bytearray(b"\xff" * LOG_SIZE)
    if len(log) != LOG_SIZE:
        raise SystemExit("%s is not a settings partition of %d bytes" % (path, LOG_SIZE))
    at = log_end(log)
    if any(b != 0xFF for b in log[at:]):
        raise SystemExit("%s has bytes after its last record; start lid once to compact it" % path)
    for setting in argv[1:]:
        name, separator, value = setting.partition("=")
        if not separator or not NAME.match(name):
            raise SystemExit("a setting is name=value with a name of letters, digits and _: %r" % setting)
        text = ("%s:RW:%s" % (name, value)).encode("utf-8")
        if b"\0" in text or text.endswith(b"\xff"):
            raise SystemExit("the value of %s cannot be stored" % name)
        bytes_ = record(text)
        if at + len(bytes_) + 2 > LOG_SIZE:
            raise SystemExit("the log is full; start lid once to compact it")
        log[at:at + len(bytes_)] = bytes_
        at += len(bytes_)
    with open(path, "wb") as f:
        f.write(log)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
