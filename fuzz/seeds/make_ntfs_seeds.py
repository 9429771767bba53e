#!/usr/bin/python3
"""Seeds for the NTFS harnesses, cut from the volumes tests/fixtures/gen/ntfs_volumes.sh makes.

  ntfs_volume_fuzz/  boot sector + system records 0-11 + user records 64-95, in the harness's
                     piece format (u32 record number, u16 length, bytes)
  ntfs_record_fuzz/  single records ($MFT, root, $Bitmap, a folder with an attribute list, a
                     compressed file, the WOF file, a file with streams, a deleted file) behind
                     the harness's five control bytes
  lznt1_fuzz/        the first compression unit of two compressed files, as stored

Usage: make_ntfs_seeds.py FIXTURE_DIR  (run from anywhere; writes beside this script)
"""
import os
import struct
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
fixtures = sys.argv[1]


def run(*args):
    return subprocess.run(args, check=True, capture_output=True).stdout


def boot_of(image):
    with open(image, 'rb') as f:
        boot = f.read(512)
    bytes_per_sector = struct.unpack_from('<H', boot, 11)[0]
    spc = boot[13]
    cluster = bytes_per_sector * (spc if spc <= 128 else 1 << (256 - spc))
    field = struct.unpack_from('<b', boot, 64)[0]
    record = field * cluster if field > 0 else 1 << -field
    return boot, cluster, record


def record_of(fls, path):
    for line in open(fls, encoding='utf-8'):
        head, _, rest = line.partition(':\t')
        if rest.split('\t')[0] == path:
            return int(head.split()[-1].split('-')[0])
    raise KeyError(path)


def write(folder, name, data):
    os.makedirs(os.path.join(here, folder), exist_ok=True)
    with open(os.path.join(here, folder, name), 'wb') as f:
        f.write(data)


for volume in ('ntfs_c512', 'ntfs_c4k'):
    image = os.path.join(fixtures, volume + '.img')
    boot, cluster, record = boot_of(image)
    mft = run('icat', '-f', 'ntfs', image, '0')
    pieces = b''
    for n in list(range(0, 12)) + list(range(64, 96)):
        body = mft[n * record:(n + 1) * record]
        if body.strip(b'\0'):
            pieces += struct.pack('<IH', n, len(body)) + body
    write('ntfs_volume_fuzz', volume, boot + pieces)

image = os.path.join(fixtures, 'ntfs_c4k.img')
fls = os.path.join(fixtures, 'ntfs_c4k.fls')
boot, cluster, record = boot_of(image)
mft = run('icat', '-f', 'ntfs', image, '0')
control = bytes([0x10 | 3]) + struct.pack('<I', 4095)
picks = {'mft': 0, 'root': 5, 'bitmap': 6, 'attribute_list': record_of(fls, 'bigdir'),
         'compressed': record_of(fls, 'compressed/text.txt'), 'wof': record_of(fls, 'wof.dat'),
         'streams': record_of(fls, 'report.txt'), 'deleted': record_of(fls, 'gone/b.bin')}
for name, n in picks.items():
    write('ntfs_record_fuzz', name, control + mft[n * record:(n + 1) * record])

for name, path in (('text', 'compressed/text.txt'), ('mixed', 'compressed/mixed.bin')):
    listing = run('istat', '-f', 'ntfs', image, str(record_of(fls, path))).decode()
    numbers = [int(t) for line in listing.splitlines() if line[:1].isdigit() for t in line.split() if t.isdigit()]
    first_unit = []
    for c in numbers[:16]:
        if c == 0:
            break
        first_unit.append(c)
    with open(image, 'rb') as f:
        unit = b''
        for c in first_unit:
            f.seek(c * cluster)
            unit += f.read(cluster)
    write('lznt1_fuzz', name, bytes([15]) + unit)
