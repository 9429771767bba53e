#!/usr/bin/env python3
"""Writes the seeds of vhdx_fuzz, vhd_fuzz and vdisk_locator_fuzz from real files.

VHDX files come from qemu-img (dynamic and fixed, with and without data) and from the chain
generator tests/fixtures/gen/vdisk_diff.py (differencing). Each is cut into the harness's layout:
flags byte (1: set header and region-table checksums), u16 file size in MiB, then records of
u32 offset, u16 length and the bytes, one per run of non-zero bytes. A differencing file is also
written with its data-write GUID set to its own parent linkage, so the harness (which answers
every parent path with the same file) builds a chain down to the depth limit.

VHD seeds are the small dynamic files of qemu-img -f vpc as they stand (vhd_fuzz reads its input
as the whole file).

Usage: fuzz/seeds/make_vhdx_seeds.py  (run from anywhere; rewrites the seed folders' files)
"""
import os, re, struct, subprocess, sys, tempfile, uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MIB = 1024 * 1024
MAX_PIECE = 0xFFFF
PARENT_LOCATOR = uuid.UUID('A8D35F2D-B30B-454D-ABF7-D3D84834AB0C').bytes_le
GAP = 64  # zero runs shorter than this stay inside a piece


def runs(data):
    """(offset, bytes) for each run of non-zero bytes, merged across short gaps."""
    out = []
    for m in re.finditer(rb'[^\x00]+', data):
        start, end = m.start(), m.end()
        if out and start - (out[-1][0] + out[-1][1]) < GAP and end - out[-1][0] <= MAX_PIECE:
            out[-1] = (out[-1][0], end - out[-1][0])
        else:
            while end - start > MAX_PIECE:
                out.append((start, MAX_PIECE))
                start += MAX_PIECE
            out.append((start, end - start))
    return [(o, data[o:o + n]) for o, n in out]


def harness_input(data):
    size_mib = (len(data) + MIB - 1) // MIB
    out = bytearray([1]) + struct.pack('<H', min(size_mib, 0xFFFF))
    for offset, piece in runs(data):
        out += struct.pack('<IH', offset, len(piece)) + piece
    return bytes(out)


def metadata_items(data):
    """{item guid: bytes} of a VHDX file's metadata region."""
    regions = {}
    count = struct.unpack_from('<I', data, 0x30000 + 8)[0]
    for i in range(count):
        e = 0x30000 + 16 + 32 * i
        regions[bytes(data[e:e + 16])] = struct.unpack_from('<QI', data, e + 16)
    meta_guid = uuid.UUID('8B7CA206-4790-4B9A-B8FE-575F050F886E').bytes_le
    base, _ = regions[meta_guid]
    items = {}
    for i in range(struct.unpack_from('<H', data, base + 10)[0]):
        e = base + 32 + 32 * i
        off, length = struct.unpack_from('<II', data, e + 16)
        items[bytes(data[e:e + 16])] = data[base + off:base + off + length]
    return items


def self_linked(data):
    """The file with both headers' data-write GUID set to the parent linkage of its locator."""
    locator = metadata_items(data).get(PARENT_LOCATOR)
    if locator is None:
        return None
    count = struct.unpack_from('<H', locator, 18)[0]
    for i in range(count):
        ko, vo, kl, vl = struct.unpack_from('<IIHH', locator, 20 + 12 * i)
        if locator[ko:ko + kl].decode('utf-16-le') == 'parent_linkage':
            linkage = uuid.UUID(locator[vo:vo + vl].decode('utf-16-le')).bytes_le
            out = bytearray(data)
            for header in (0x10000, 0x20000):
                out[header + 32:header + 48] = linkage
            return bytes(out)
    return None


def write_seed(folder, name, data):
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)
    print(f'{name}: {len(data)} bytes')


def qemu(args):
    subprocess.run(['qemu-img'] + args, check=True, stdout=subprocess.DEVNULL)


def main():
    vhdx_dir = os.path.join(HERE, 'vhdx_fuzz')
    vhd_dir = os.path.join(HERE, 'vhd_fuzz')
    os.makedirs(vhdx_dir, exist_ok=True)
    os.makedirs(vhd_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        made = {}
        for name, opts, size in [('dynamic', 'subformat=dynamic,block_size=1M', '8M'),
                                 ('dynamic_data', 'subformat=dynamic,block_size=1M', '8M'),
                                 ('block8m', 'subformat=dynamic,block_size=8M', '40M'),
                                 ('fixed', 'subformat=fixed,block_size=1M', '4M')]:
            path = os.path.join(tmp, name + '.vhdx')
            qemu(['create', '-q', '-f', 'vhdx', '-o', opts, path, size])
            if name == 'dynamic_data':
                for cmd in ('write -P 0xa5 0 512', 'write -P 0x5a 4M 512', 'write -z 6M 1M'):
                    subprocess.run(['qemu-io', '-f', 'vhdx', '-c', cmd, path], check=True,
                                   stdout=subprocess.DEVNULL)
            made[name] = open(path, 'rb').read()
        gen = os.path.join(tmp, 'gen')
        subprocess.run([os.path.join(ROOT, 'tests/fixtures/gen/vdisk_diff.py'), gen], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in ('child.vhdx', 'abs_posix.vhdx'):
            path = os.path.join(gen, 'vdisk_diff', name)
            if os.path.exists(path):
                made['diff_' + name.split('.')[0]] = open(path, 'rb').read()
        linked = self_linked(made.get('diff_child', b''))
        if linked:
            made['diff_self_linked'] = linked
        for name, data in made.items():
            write_seed(vhdx_dir, name, harness_input(data))
        # vdisk_locator_fuzz: a parent locator item after its type GUID (the harness adds it).
        locator_dir = os.path.join(HERE, 'vdisk_locator_fuzz')
        os.makedirs(locator_dir, exist_ok=True)
        for name in ('diff_child', 'diff_abs_posix'):
            if name in made:
                item = metadata_items(made[name]).get(PARENT_LOCATOR)
                if item:
                    write_seed(locator_dir, name, bytes(item[16:]))

        for name, size in [('dynamic', '8M'), ('dynamic_big', '1G')]:
            path = os.path.join(tmp, name + '.vhd')
            qemu(['create', '-q', '-f', 'vpc', '-o', 'subformat=dynamic', path, size])
            write_seed(vhd_dir, name, open(path, 'rb').read())
        for name in ('child.vhd', 'device.vhd'):
            path = os.path.join(gen, 'vdisk_diff', name)
            if os.path.exists(path) and os.path.getsize(path) <= 8192:
                write_seed(vhd_dir, 'diff_' + name.split('.')[0], open(path, 'rb').read())


if __name__ == '__main__':
    main()
