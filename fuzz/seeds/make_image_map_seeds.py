#!/usr/bin/python3
"""Writes seed maps for image_map_fuzz: version 2 and 1, complete with a digest, many spans."""
import os
import struct
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "image_map_fuzz")
os.makedirs(out, exist_ok=True)


def image_map(version, flags, spans, source_id=b"disk:Model|SER|1048576", tag=b"\x11" * 32, digest=b"\0" * 32):
    length = sum(n for n, _ in spans)
    body = b"VXIMGMAP" + struct.pack("<IIQIIQQQ", version, flags, 1 << 20, 512, 2 if flags & 1 else 1, 0, length, 7)
    body += bytes(range(16)) + digest + struct.pack("<I", len(source_id)) + source_id
    if version == 2:
        body += tag
    body += struct.pack("<Q", len(spans)) + b"".join(struct.pack("<QB", n, s) for n, s in spans)
    return body + struct.pack("<I", zlib.crc32(body))


seeds = {
    "v2_pending": image_map(2, 0, [(1 << 20, 0)]),
    "v2_badDisk": image_map(2, 1, [(4096, 1), (512, 3), (8192, 2), (1 << 20 - 1, 0)]),
    "v2_complete": image_map(2, 6, [(65536, 1), (512, 3), (65536 - 512, 1)], digest=b"\x5a" * 32),
    "v1": image_map(1, 0, [(512, 1), (512, 1), (1024, 0)]),
    "v2_many": image_map(2, 1, [(512, i % 4) for i in range(200)]),
    "v2_untagged": image_map(2, 0, [(2048, 1), (2048, 0)], tag=b"\0" * 32),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
