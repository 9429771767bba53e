#!/usr/bin/python3
"""The carving benchmark's executable, torrent and virtual-disk family: writes into OUTDIR
  exe.img        ~1 GiB of seeded random bytes holding ~300 files, contiguous at 4 KiB clusters,
                 each followed by zero slack to its cluster's end (as a file system leaves it):
                 mingw-w64 programs, libraries, drivers, EFI images (stripped, unstripped, signed,
                 with appended ZIP, 7z and cabinet archives), torrents from libtorrent, and
                 qemu-img VHD, VHDX and VMDK disks (sparse, stream-optimized, descriptors)
  exe.manifest   where each file lies (tests/fixtures/gen/carve_layout.py)
  exe.formats    the formats Velmora is asked for
  exe.photorec   photorec's /cmd options for the same families
Made once; kept while the stamp fits."""
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fixtures", "gen"))
from carve_layout import CarveImage, Cursor, contiguous, expected_name  # noqa: E402

GIB = 1 << 30
MIB = 1 << 20
CLUSTER = 4096
FORMATS = "exe torrent vhd vhdx vmdk"
PHOTOREC = ("partition_none,options,mode_ext2,fileopt,everything,disable,exe,enable,torrent,enable,vmdk,enable,"
            "search")


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def programs(work, rng, count):
    """mingw-w64 images of every kind the module sizes, each named by its version resource."""
    cc = "x86_64-w64-mingw32-gcc"
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
        "-days", "3650", "-subj", "/CN=bench", cwd=work)
    payload = os.path.join(work, "payload.bin")
    open(payload, "wb").write(rng.randbytes(300000))
    run("zip", "-q", "a.zip", "payload.bin", cwd=work)
    run("7z", "a", "-bd", "-y", "a.7z", "payload.bin", cwd=work)
    run("gcab", "-c", "a.cab", "payload.bin", cwd=work)
    archives = {k: open(os.path.join(work, k), "rb").read() for k in ("a.zip", "a.7z", "a.cab")}
    files = []
    for i in range(count):
        stem = "Tool%03d" % i
        src = os.path.join(work, "p.c")
        body = "".join("volatile int v%d = %d;\n" % (k, rng.randint(0, 1 << 30)) for k in range(rng.randint(10, 4000)))
        open(src, "w").write('#include <stdio.h>\n%sint main(void) { puts("%s"); return 0; }\n' % (body, stem))
        open(os.path.join(work, "p.rc"), "w").write(
            '1 VERSIONINFO\nBEGIN\n BLOCK "StringFileInfo"\n BEGIN\n  BLOCK "040904B0"\n  BEGIN\n'
            '   VALUE "OriginalFilename", "%s.exe"\n  END\n END\nEND\n' % stem)
        run("x86_64-w64-mingw32-windres", "p.rc", "-O", "coff", "-o", "p.res", cwd=work)
        kind = i % 6
        exe = os.path.join(work, "p.exe")
        run(cc, "-O1", *([] if kind == 1 else ["-s"]), "p.c", "p.res", "-o", exe, cwd=work)
        data = open(exe, "rb").read()
        if kind == 2:
            if os.path.exists(os.path.join(work, "s.exe")):
                os.remove(os.path.join(work, "s.exe"))  # osslsigncode will not overwrite
            run("osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-in", "p.exe", "-out", "s.exe",
                cwd=work)
            data = open(os.path.join(work, "s.exe"), "rb").read()
        elif kind == 3:
            data += archives["a.zip"]
        elif kind == 4:
            data += archives["a.7z"]
        elif kind == 5:
            data += archives["a.cab"]
        files.append(("x%d" % i, "exe", data, expected_name("exe", stem)))
    return files


def torrents(work, rng, count):
    import libtorrent as lt
    files = []
    for i in range(count):
        name = "Album %03d" % i
        folder = os.path.join(work, "t", name)
        os.makedirs(folder, exist_ok=True)
        for k in range(rng.randint(1, 30)):
            open(os.path.join(folder, "track%02d.bin" % k), "wb").write(rng.randbytes(rng.randint(1000, 60000)))
        fs = lt.file_storage()
        lt.add_files(fs, folder)
        flags = [lt.create_torrent.v1_only, lt.create_torrent.v2_only, 0][i % 3]
        t = lt.create_torrent(fs, 16384, flags=flags)
        t.add_tracker("http://tracker.example/announce")
        lt.set_piece_hashes(t, os.path.join(work, "t"))
        files.append(("t%d" % i, "torrent", lt.bencode(t.generate()), expected_name("torrent", name)))
        shutil.rmtree(folder)
    return files


def last_nonzero(data):
    return len(data.rstrip(b"\0"))


def disks(work, rng, count):
    """qemu-img disks; each kept to the length its own structures give (qemu-img pads some)."""
    files = []
    raw = os.path.join(work, "d.raw")
    kinds = [("vpc", "subformat=dynamic", "vhd"), ("vhdx", "subformat=dynamic,block_size=1M", "vhdx"),
             ("vmdk", "subformat=monolithicSparse", "vmdk"), ("vmdk", "subformat=streamOptimized", "vmdk"),
             ("vmdk", "subformat=monolithicFlat", "vmdk")]
    for i in range(count):
        size = (2 + rng.randint(0, 4)) * MIB
        disk = bytearray(size)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(0, size - 200000)
            disk[at:at + 150000] = rng.randbytes(150000)
        open(raw, "wb").write(disk)
        fmt, opts, ext = kinds[i % len(kinds)]
        out = os.path.join(work, "d." + ext)
        for f in os.listdir(work):
            if f.startswith("d.") and f != "d.raw":
                os.remove(os.path.join(work, f))
        run("qemu-img", "convert", "-f", "raw", "-O", fmt, "-o", opts, "d.raw", os.path.basename(out), cwd=work)
        data = open(out, "rb").read()
        if fmt == "vhdx":
            data = data[:(last_nonzero(data) + MIB - 1) // MIB * MIB]
        elif "streamOptimized" in opts:
            data = data[:(last_nonzero(data) + 511) // 512 * 512]
        elif "Flat" in opts:
            data = data[:data.index(b"\0")]  # the descriptor's text; the extent is raw data
        files.append(("d%d" % i, ext, data, expected_name(ext)))
    return files


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = hashlib.sha256(open(os.path.abspath(__file__), "rb").read() +
                           open(os.path.join(root, "tests", "fixtures", "gen", "carve_layout.py"), "rb").read()).hexdigest()
    stamp_path = os.path.join(out, "exe.stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp:
        return 0
    rng = random.Random(22)
    with tempfile.TemporaryDirectory() as work:
        files = programs(work, rng, 120) + torrents(work, rng, 90) + disks(work, rng, 90)
    rng.shuffle(files)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=23)
    cur = Cursor(image, MIB)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image_path = os.path.join(out, "exe.img")
    image.write(image_path, os.path.join(out, "exe.manifest"))
    # A file system leaves the rest of a file's last cluster as it was; here it is zeroed.
    with open(image_path, "r+b") as f:
        for p in image.placements:
            offset, length = p.pieces[-1]
            end = offset + length
            f.seek(end)
            f.write(b"\0" * ((-end) % CLUSTER))
    open(os.path.join(out, "exe.formats"), "w").write(FORMATS + "\n")
    open(os.path.join(out, "exe.photorec"), "w").write(PHOTOREC + "\n")
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
