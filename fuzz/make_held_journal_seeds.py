#!/usr/bin/env python3
"""Writes the seeds of fuzz_held_journal made to be slow into
fuzz/seeds/held_journal: side files written by hand after the layout in
data/cache/held_file.h whose frames claim every byte to the end of the file
(their checksums fail), each followed by a whole clearing entry, or by
nothing. A reader that checks each claimed body costs the square of the
file's size on them; with the target's time limit per input
(held_journal.options) such a reader is a finding. Run from anywhere; the
seeds are inputs, not expected results."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "held_journal")
MARKER = bytes.fromhex("c75e4844")


def header():
    h = b"VXHELD\r\n" + struct.pack("<HBB", 1, 1, 0) + bytes(range(16))
    return h + struct.pack("<I", zlib.crc32(h))


def frame(length, checksum):
    return MARKER + struct.pack("<III", length, length ^ 0xFFFFFFFF, checksum)


def clearing(seq):
    body = bytes([2, 0]) + struct.pack("<Q", seq) + bytes([2]) + b"b1"
    return frame(len(body), zlib.crc32(body)) + body


def claiming_the_end(size, entry_after_each):
    step = 16 + (len(clearing(1)) if entry_after_each else 0)
    pairs = (size - 32) // step
    total = 32 + pairs * step
    out = bytearray(header())
    for i in range(pairs):
        body = total - len(out) - 16
        # 0: the checksum of no body that holds an entry.
        out += frame(body, 0)
        if entry_after_each:
            out += clearing(i + 1)
    return bytes(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "frames-claiming-the-end-before-each-entry": claiming_the_end(1 << 20, True),
        "frames-claiming-the-end": claiming_the_end(256 << 10, False),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
