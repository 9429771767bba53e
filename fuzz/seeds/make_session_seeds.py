#!/usr/bin/python3
"""Writes the seeds of session_fuzz: small session files of the source "fuzz" (format version 3
with a version 3 section, and version 2 with a version 2 section), laid out byte by byte as the
session store writes them.

Usage: fuzz/seeds/make_session_seeds.py  (run from anywhere; rewrites the seed folder's files)
"""
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "session_fuzz")


def header(version):
    sid = b"fuzz"
    out = struct.pack("<I", len(sid)) + sid
    out += struct.pack("<BQQBQ", 2, 1, 2, 1, 4096)
    out += struct.pack("<I", 1) + struct.pack("<QQ", 0, 1 << 20)
    out += struct.pack("<I", 2) + struct.pack("<H", 3) + b"jpg" + struct.pack("<H", 3) + b"zip"
    out += struct.pack("<IQ", 4096, 0)
    out += struct.pack("<I", 2) + struct.pack("<BBQQ", 0, 1, 0, 1 << 20) + struct.pack("<BBQQ", 1, 0, 0, 0)
    out += struct.pack("<I", 1) + struct.pack("<QQIQ", 0, 1 << 20, 4096, 0)
    out += struct.pack("<BB", 1, 0)
    if version == 3:
        out += struct.pack("<B", 1)
        out += struct.pack("<I", 1) + struct.pack("<QI", 8192, 2) + struct.pack("<QQQQ", 8192, 100, 20000, 50)
    return out


def section(version):
    # (parent, flags, opener, format, size, key, name): folder, two files, a deleted file, a carved file.
    entries = [(1, 1, 0, 0, 0, 10, "docs"), (2, 2 | 8, 0, 0, 5, 11, "a.txt"), (2, 2 | 24, 0, 0, 7, 12, "gone.bin"),
               (1, 0 | 8, 0, 0, 3, 13, "b"), (1, 6 | 8, 1, 4, 100, 8192, "carved.jpg")]
    out = b"VXIX" + struct.pack("<IQ", version, len(entries) + 2)
    for parent, flags, opener, fmt, size, key, name in entries:
        units = name.encode("utf-16-le")
        rec = struct.pack("<IBBHQQQQIHH", parent, flags, opener, fmt, size, 0x01D9000000000000, 0, key, 0x20, 0,
                          len(units) // 2)
        if version == 3:
            rec += struct.pack("<B", 0)
        out += rec + units
    return out + b"XIXV" + struct.pack("<Q", len(entries) + 2)


def session(version):
    block = header(version)
    body = section(version)
    return (b"VXSESS01" + struct.pack("<II", version, len(block)) + block + struct.pack("<I", zlib.crc32(block)) + body
            + b"VXSEND01" + struct.pack("<QI", len(body), zlib.crc32(body)))


def main():
    os.makedirs(HERE, exist_ok=True)
    for version in (2, 3):
        with open(os.path.join(HERE, f"v{version}.vxs"), "wb") as f:
            f.write(session(version))


if __name__ == "__main__":
    main()
