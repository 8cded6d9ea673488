#!/usr/bin/env python3
"""Packs a firmware image for the phone's update at start-up.

An image is a series of parts, each a header of four big-endian 32-bit
words (the sum modulo 2^32 of the data read as big-endian words, whole words
only; the data's length; the part's type; a reserved word 0) followed by the
data. The types and the flash partitions they are written to:

    kernel       255  /dev/mtd2  (1 MiB on the simulated board)
    ramdisk      254  /dev/mtd3  (2 MiB)
    applications 253  /dev/mtd5  (4 MiB)
    bootloader   252  /dev/mtd0  (256 KiB; alone, in a boot loader image)

The daemon reads a part only when at least 1025 bytes remain from its
header on, so a last part needs at least 1009 bytes of data.

Usage:
    pack_firmware.py -o image.bin kernel=vmlinux.bin ramdisk=rd.bin
    pack_firmware.py -o bad.bin --bad-sum applications=apps.bin

A part's kind may also be a number, to pack a type the phone refuses.
--bad-sum stores a wrong sum in the last part; --length N declares N bytes
of data in the last part whatever its file holds. Both make images that the
phone must refuse, for trying its checks.
"""

import argparse
import struct
import sys

TYPES = {"kernel": 255, "linux": 255, "ramdisk": 254, "applications": 253, "bootloader": 252}


def word_sum(data):
    whole = len(data) // 4
    return sum(struct.unpack(">%dI" % whole, data[: whole * 4])) & 0xFFFFFFFF


def part_type(kind):
    if kind.lower() in TYPES:
        return TYPES[kind.lower()]
    try:
        value = int(kind, 0)
    except ValueError:
        raise SystemExit("unknown part kind %r (one of %s, or a number)" % (kind, ", ".join(TYPES)))
    if not 0 <= value <= 0xFFFFFFFF:
        raise SystemExit("part type %d does not fit 32 bits" % value)
    return value


def pack(parts, bad_sum=False, length=None):
    image = b""
    for index, (kind, data) in enumerate(parts):
        last = index == len(parts) - 1
        checksum = word_sum(data)
        declared = len(data)
        if last and bad_sum:
            checksum = (checksum + 1) & 0xFFFFFFFF
        if last and length is not None:
            declared = length
        image += struct.pack(">IIII", checksum, declared, part_type(kind), 0) + data
    return image


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", required=True, help="the image file to write")
    parser.add_argument("--bad-sum", action="store_true", help="store a wrong sum in the last part")
    parser.add_argument("--length", type=lambda t: int(t, 0), help="declared data length of the last part")
    parser.add_argument("parts", nargs="+", metavar="KIND=FILE", help="a part: its kind and the file of its data")
    options = parser.parse_args(argv)
    if options.length is not None and not 0 <= options.length <= 0xFFFFFFFF:
        parser.error("--length must fit 32 bits")
    parts = []
    for argument in options.parts:
        kind, separator, path = argument.partition("=")
        if not separator or not path:
            parser.error("a part is KIND=FILE, not %r" % argument)
        part_type(kind)
        with open(path, "rb") as f:
            parts.append((kind, f.read()))
    image = pack(parts, options.bad_sum, options.length)
    with open(options.output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
