#!/usr/bin/python3
"""Two crafted ZIP archives that once made the side-by-side inflation of ZIP entries keep every
core busy, for the carving benchmark's lines on them, into OUTDIR (once; kept while the stamp fits):
  zipcraft-nested.img  an archive of archives, as backup and packaging tools write them: one stored
                       entry holding an archive of 1,000 deflated entries (half of them with data
                       descriptors) that each inflate to 16 MiB of zeros, about 16 MiB in all
  zipcraft-dense.img   local headers packed densely inside deflated entries' data, each announcing a
                       data descriptor: each of 32 entries' data is a stored block around 1,800 such
                       headers, each followed by a stored block up to the headers' end, then a
                       stream of 16 MiB of zeros, so that every header begins a stream that inflates
                       to 16 MiB; about 2.5 MiB in all
Each archive is complete (central directory and end record) and lies between 1 MiB of seeded random
bytes, on the 4 KiB grid; zipcraft.sizes holds each image's archive size in bytes, one
"name size" line each.
Beside them, archives of many small deflated entries (text of about 4:1), each whole and cut, as a
cut file's first clusters lie on a disk:
  zipcraft-whole-N.img  the archive whole, between 1 MiB of seeded random bytes
  zipcraft-cut-N.img    its local entries up to the last 4 KiB boundary before the central
                        directory (which is gone), then 1 MiB of seeded random bytes
for N = 16000x4096 (16,000 entries of 4 KiB) and 64000x1024 (64,000 of 1 KiB); zipcraft.cuts holds
one "label entries size cut-bytes whole-bytes" line each."""
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from carve_family_common import CLUSTER, stamp_of  # noqa: E402

RUN = 16 << 20
DATE = (44 << 9) | (5 << 5) | 6
TIME = (7 << 11) | (8 << 5) | 5


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def local_header(name, flags, method, crc, csize, usize):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, TIME, DATE, crc, csize, usize,
                       len(name), 0) + name


def archive(entries):
    """entries: (name, method, payload, crc, uncompressed size, descriptor) -> a whole archive."""
    out = bytearray()
    central = bytearray()
    for name, method, payload, crc, usize, descriptor in entries:
        offset = len(out)
        flags = 8 if descriptor else 0
        if descriptor:
            out += local_header(name, flags, method, 0, 0, 0) + payload
            out += struct.pack("<IIII", 0x08074B50, crc, len(payload), usize)
        else:
            out += local_header(name, flags, method, crc, len(payload), usize) + payload
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, TIME, DATE, crc,
                               len(payload), usize, len(name), 0, 0, 0, 0, 0, offset) + name
    directory = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), directory, 0)
    return bytes(out)


def nested():
    zeros = raw_deflate(bytes(RUN))
    crc = zlib.crc32(bytes(RUN))
    inner = archive([(b"part%04d.bin" % i, 8, zeros, crc, RUN, i % 2 == 0) for i in range(1000)])
    return archive([(b"backup.zip", 0, inner, zlib.crc32(inner), len(inner), False)])


def dense():
    headers_per_entry = 1800
    each = 30 + 1 + 5  # a header with a one-letter name, then a stored block's header
    zeros = raw_deflate(bytes(RUN))
    headers = bytearray()
    for i in range(headers_per_entry):
        headers += local_header(b"x", 8, 8, 0, 0, 0)
        left = each * (headers_per_entry - i - 1)
        headers += struct.pack("<BHH", 0, left, left ^ 0xFFFF)
    payload = struct.pack("<BHH", 0, len(headers), len(headers) ^ 0xFFFF) + headers + zeros
    crc = zlib.crc32(bytes(RUN), zlib.crc32(headers))
    return archive([(b"dense%02d.bin" % i, 8, payload, crc, len(headers) + RUN, True) for i in range(32)])


WORDS = (
    b"archive", b"backup", b"cluster", b"deflate", b"entry", b"folder", b"header", b"index", b"journal",
    b"kernel", b"ledger", b"memory", b"number", b"offset", b"packet", b"quota", b"record", b"sector",
    b"table", b"update", b"volume", b"window", b"yield", b"zone", b"alpha", b"bravo", b"charlie", b"delta",
    b"echo", b"foxtrot", b"golf", b"hotel")


def text_pool(rng, size):
    """`size` bytes of seeded words and numbers, which deflate to about a third."""
    numbers = [b"%d" % n for n in rng.choices(range(1 << 20), k=size // 32 + 1)]
    words = rng.choices(WORDS, k=size // 6) + numbers
    rng.shuffle(words)
    return b" ".join(words)[:size]


def many_entries(count, size, rng):
    """An archive of `count` deflated entries of `size` bytes of text each (from places of one pool
    of text), and where its central directory begins."""
    pool = text_pool(rng, 1 << 20)
    entries = []
    for i in range(count):
        at = rng.randrange(len(pool) - size)
        data = pool[at:at + size]
        entries.append((b"docs/%06d.txt" % i, 8, zlib.compress(data, 9, -15), zlib.crc32(data), size, False))
    whole = archive(entries)
    directory = struct.unpack_from("<I", whole, len(whole) - 6)[0]
    return whole, directory


def write_cuts(out, rng):
    lines = []
    for count, size in ((16000, 4096), (64000, 1024)):
        label = "%dx%d" % (count, size)
        whole, directory = many_entries(count, size, rng)
        cut = whole[:directory // CLUSTER * CLUSTER]
        write_image(os.path.join(out, "zipcraft-whole-%s.img" % label), whole, rng)
        write_image(os.path.join(out, "zipcraft-cut-%s.img" % label), cut, rng)
        lines.append("%s %d %d %d %d\n" % (label, count, size, len(cut), len(whole)))
    with open(os.path.join(out, "zipcraft.cuts"), "w") as f:
        f.writelines(lines)


def write_image(path, data, rng):
    pad = -len(data) % CLUSTER
    with open(path + ".tmp", "wb") as f:
        f.write(rng.randbytes(1 << 20))
        f.write(data)
        f.write(bytes(pad))
        f.write(rng.randbytes(1 << 20))
    os.replace(path + ".tmp", path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = stamp_of(__file__)
    stamp_path = os.path.join(out, "zipcraft.stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp:
        return
    rng = random.Random(59)
    sizes = []
    for name, make in (("nested", nested), ("dense", dense)):
        data = make()
        write_image(os.path.join(out, "zipcraft-%s.img" % name), data, rng)
        sizes.append("%s %d\n" % (name, len(data)))
    with open(os.path.join(out, "zipcraft.sizes"), "w") as f:
        f.writelines(sizes)
    write_cuts(out, rng)
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")


if __name__ == "__main__":
    main()
