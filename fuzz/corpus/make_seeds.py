#!/usr/bin/env python3
"""Writes the small seed corpora of the bird and attributes fuzz targets.

bird_fuzz inputs start with a mode byte: even = a whole BIRD file follows,
odd = an uncompressed body follows (the target compresses and wraps it).
Run from anywhere: python3 fuzz/corpus/make_seeds.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def block(kind, data, flags=0):
    return bytes([(kind & 0x1F) | (flags << 5)]) + struct.pack(">I", len(data)) + data


def image(kind, address, code, flags=0):
    return block(kind, struct.pack(">I", address) + code, flags)


def info(build, version, serial, model):
    return block(4, b"".join(f.ljust(16)[:16].encode() for f in (build, version, serial, model)))


def body(blocks, count=None):
    records = b"".join(blocks)
    head = struct.pack(">I", len(blocks) if count is None else count) + records
    return head + struct.pack(">I", sum(head) & 0xFFFFFFFF)


def bird_file(data, version=b"\x01\x01"):
    return b"bird" + version + zlib.compress(data, 9)


def write(target, name, data):
    directory = os.path.join(HERE, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


def main():
    code = bytes(range(48))
    vectors = b"".join(struct.pack("<I", w) for w in (1, 2, 3, 4, 5, 6, 7, 8))
    full = body([
        info("120", "2.11.3", "40F5849A", "ZT-PM1"),
        block(2, struct.pack(">II", 0x4010, 0x4020)),
        image(0, 0x10000000, b"\xa5" * 16, 1),
        block(5, struct.pack(">I", 0x10000000)),
        image(1, 0x4000, code, 2),
    ])
    two = body([block(2, struct.pack(">II", 0x2004, 0x1000)), image(1, 0x1000, code), image(1, 0x2000, code)])
    bodies = {
        "body-full": full,
        "body-two-firmware": two,
        "body-vectors": body([image(1, 0, vectors)]),
        "body-count-mismatch": body([image(1, 0, b"\x01\x02")], count=3),
        "body-no-checksum": body([image(1, 0, b"\x01")])[:-3],
        "body-short-blocks": body([block(2, b"\x00" * 7), block(4, b" " * 63), block(5, b"\x01")]),
        "body-empty": body([]),
    }
    for name, data in bodies.items():
        write("bird_fuzz", name, b"\x01" + data)
    write("bird_fuzz", "file-full", b"\x00" + bird_file(full))
    write("bird_fuzz", "file-empty-body", b"\x00" + bird_file(body([])))
    write("bird_fuzz", "file-header-only", b"\x00bird\x01\x01")

    settings = {
        "typical": b"CREATED_TIME=Wed Jun  4 10:07:31 2025\nLAST_DOWNLOAD_DATE=Wed Jun  4 10:08:00 2025\n"
                   b"LATEST_DOWNLOAD=120.bird\nLATEST_TRANSFER=/tmp/x.bird\nUPDATED_TIME=Wed Jun  4 10:08:00 2025\n",
        "lenient": b"# comment\n  KEY \t=  value with = and  spaces \r\n\nx\n=\nb=\nK=1\nK=2\nnoequals\nLAST=end",
        "numbers": b"HEX=0x1F\nNEG=-5\nBIG=99999999999\nD=2.5\nEMPTY=\n",
    }
    for name, data in settings.items():
        write("attributes_fuzz", name, data)


if __name__ == "__main__":
    main()
