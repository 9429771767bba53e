#!/usr/bin/env python3
"""Writes the seeds of partition_table_fuzz and partition_search_fuzz from the disk layouts that
tests/fixtures/gen/partition_layouts.sh makes (sgdisk, sfdisk, parted; mkfs tools).

partition_table_fuzz: flags byte (bit 1: 4,096-byte sectors), u32 disk size in sectors, then one
record (u32 sector, u16 length, bytes) per run of non-zero bytes in the table areas: the first
34 sectors, the last 33, each extended boot record, and the first 8 KiB of each partition.

partition_search_fuzz: flags byte (bit 0 deep, bit 1 4,096-byte sectors, bits 2-3 table style),
u8 disk size in 64 KiB units, then records (u32 byte offset, u16 length, bytes): the first 68 KiB
of a few tool-made volumes placed on 1 MiB boundaries of a 4 MiB disk (a deep seed on 1 MiB).

Usage: fuzz/seeds/make_partition_seeds.py [FIXTURE_DIR]  (default build/fixtures)
"""
import os, re, struct, sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build', 'fixtures')
PART = os.path.join(FIXTURES, 'part')
GAP = 32


def runs(data, base):
    """(absolute offset, bytes) per run of non-zero bytes, merged across short zero gaps."""
    out = []
    for m in re.finditer(rb'[^\x00]+', data):
        if out and base + m.start() - (out[-1][0] + len(out[-1][1])) < GAP:
            start = out[-1][0]
            out[-1] = (start, data[start - base:m.end()])
        else:
            out.append((base + m.start(), data[m.start():m.end()]))
    return out


def read(image, offset, length):
    with open(image, 'rb') as f:
        f.seek(offset)
        return f.read(length)


def table_seed(name):
    image = os.path.join(PART, name + '.img')
    ss = int(open(os.path.join(PART, name + '.ss')).read())
    size = os.path.getsize(image)
    sectors = min(size // ss, 0xFFFFFFFF)
    areas = [(0, 34 * ss), ((size // ss - 33) * ss, 33 * ss)]
    for line in open(os.path.join(PART, name + '.parts')):
        number, start, length = (int(x) for x in line.split())
        areas.append((start, min(8192, length)))
        if number >= 5:
            areas.append((start - ss, ss))
    body = b''
    for offset, length in areas:
        for at, piece in runs(read(image, offset, length), offset):
            if at % ss:
                piece = read(image, at - at % ss, at % ss) + piece
                at -= at % ss
            for cut in range(0, len(piece), 0xFFFF):
                chunk = piece[cut:cut + 0xFFFF]
                body += struct.pack('<IH', (at + cut) // ss, len(chunk)) + chunk
    flags = 2 if ss == 4096 else 0
    return bytes([flags]) + struct.pack('<I', sectors) + body


def search_seed(name, starts, flags, units):
    image = os.path.join(PART, name + '.img')
    body = b''
    for slot, start in enumerate(starts):
        target = (slot + 1) * (1 << 20) if units > 16 else (slot + 1) * 0x40000
        for at, piece in runs(read(image, start, 0x11000), 0):
            body += struct.pack('<IH', target + at, len(piece)) + piece
    return bytes([flags, units - 1]) + body


def main():
    if not os.path.exists(os.path.join(PART, 'done')):
        sys.exit('make the fixtures first: tests/fixtures/make_all.sh')
    table_dir = os.path.join(HERE, 'partition_table_fuzz')
    for name in ['gpt', 'gpt4k', 'mbr', 'mbr4k', 'odd', 'hybrid', 'rt', 'protective', 'mbr3t']:
        open(os.path.join(table_dir, name), 'wb').write(table_seed(name))
    starts = [int(line.split()[1]) for line in open(os.path.join(PART, 'rt.parts'))]
    volumes = [s for s in starts if s not in (53248 * 512,)][:3]
    search_dir = os.path.join(HERE, 'partition_search_fuzz')
    open(os.path.join(search_dir, 'quick_decide'), 'wb').write(search_seed('rt', volumes, 0, 64))
    open(os.path.join(search_dir, 'quick_gpt'), 'wb').write(search_seed('rt', volumes, 3 << 2, 64))
    open(os.path.join(search_dir, 'deep_mbr'), 'wb').write(search_seed('rt', volumes, 1 | (2 << 2), 16))
    gpt4k = [int(line.split()[1]) for line in open(os.path.join(PART, 'gpt4k.parts'))][:3]
    open(os.path.join(search_dir, 'quick_4k'), 'wb').write(search_seed('gpt4k', gpt4k, 2, 64))


if __name__ == '__main__':
    main()
