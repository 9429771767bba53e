#!/usr/bin/python3
"""The archive family of the carving benchmark, into OUTDIR (once; kept while the stamp fits):
  archive.img       1 GiB of seeded random bytes holding about 330 MiB of archives made by the
                    tools of each family (bzip2, gcab, xorriso and genisoimage, the RAR writer of
                    the fixtures, 7z, GNU tar with -b1, xz, zstd and pzstd, zip, python zipfile,
                    jar), contiguous at 4 KiB clusters
  archive.manifest  what lies where (tests/fixtures/gen/carve_layout.py)
  archive.formats   Velmora's format names for the request
  archive.photorec  photorec's /cmd options for the same families
Each archive holds text that compresses and random bytes that do not, a few MiB in all.
Figures of one run (build/release/bench/carve_bench archive, shared machine): cat 3,079 MiB/s;
photorec 779 MiB/s, found 76.9 %, exact 45.4 % (exact: 7z, cab, zip all; iso, rar half; xz 8 %;
bz2, tar none; zst not found); Velmora 423 MiB/s, found and exact 100 % in every family."""
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fixtures", "gen"))
import rar_archives  # noqa: E402
from carve_layout import CarveImage, Cursor, contiguous  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
PER_FAMILY = 12
FORMATS = ["bz2", "cab", "iso", "rar", "7z", "tar", "xz", "zst", "zip"]
PHOTOREC = ("partition_none,options,mode_ext2,fileopt,everything,disable,7z,enable,bz2,enable,cab,enable,"
            "iso,enable,rar,enable,tar,enable,xz,enable,zip,enable,search")
WORDS = ("sector cluster volume header stream recover deleted fragment journal extent signature parser "
         "offset archive folder record block").split()


def run(args, cwd=None, stdout=None):
    subprocess.run(args, cwd=cwd, check=True, stdout=stdout if stdout is not None else subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def corpus(rng):
    """Text that compresses about as well as prose: 8 MiB, sliced for each archive."""
    return " ".join(rng.choice(WORDS) + str(rng.randint(0, 9999)) for _ in range(1 << 20)).encode()[:8 << 20]


def make_tree(path, rng, text):
    """A folder "project" with a text file, a random file and a small note: about 1-4 MiB."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.join(path, "project", "docs"))
    os.makedirs(os.path.join(path, "project", "data"))
    text_size = rng.randint(1, 4) << 20
    start = rng.randint(0, len(text) - text_size)
    with open(os.path.join(path, "project", "docs", "report.txt"), "wb") as f:
        f.write(text[start:start + text_size])
    with open(os.path.join(path, "project", "data", "noise.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(1 << 19, 3 << 20)))
    with open(os.path.join(path, "project", "docs", "note.txt"), "w") as f:
        f.write("short note\n")
    return os.path.join(path, "project")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_of(tree):
    out = []
    for folder, _, names in os.walk(tree):
        for n in sorted(names):
            p = os.path.join(folder, n)
            out.append((os.path.relpath(p, os.path.dirname(tree)), read(p)))
    return sorted(out)


def stream(cmd, data):
    return subprocess.run(cmd, input=data, check=True, stdout=subprocess.PIPE).stdout


def one_archive(fmt, i, work, rng, text):
    tree = make_tree(os.path.join(work, "tree"), rng, text)
    base = os.path.dirname(tree)
    target = os.path.join(work, "out")
    if os.path.exists(target):
        os.remove(target)
    joined = b"".join(data for _, data in files_of(tree))
    if fmt == "bz2":
        return stream(["bzip2", "-%d" % (1 + i % 9)], joined)
    if fmt == "xz":
        return stream(["xz", "-6", "-T1"] + (["--check=sha256"] if i % 3 == 0 else []), joined)
    if fmt == "zst":
        return stream(["pzstd", "-q", "-p", "2"] if i % 4 == 0 else ["zstd", "-q", "-%d" % (3 + i % 7)], joined)
    if fmt == "tar":
        run(["tar", "--format=" + ("gnu", "ustar", "pax")[i % 3], "-b1", "-cf", target, "project"], cwd=base)
        return read(target)
    if fmt == "7z":
        run(["7z", "a", "-bd", "-mmt=2", "-mx=%d" % (1 + i % 5), target + ".7z", "project"], cwd=base)
        os.rename(target + ".7z", target)
        return read(target)
    if fmt == "cab":
        names = [name for name, _ in files_of(tree)]
        run(["gcab", "-c"] + (["-z"] if i % 2 else []) + [target] + names, cwd=base)
        return read(target)
    if fmt == "iso":
        if i % 2:
            run(["xorriso", "-as", "mkisofs", "-quiet", "-J", "-V", "BENCH_%02d" % i, "-o", target, tree])
        else:
            run(["genisoimage", "-quiet", "-J", "-udf", "-V", "BENCH_%02d" % i, "-o", target, tree])
        return read(target)
    if fmt == "rar":
        rar_archives.FILES = [(name, data) for name, data in files_of(tree)]
        return (rar_archives.v5_archive() if i % 2 else rar_archives.v4_archive())
    if fmt == "zip":
        kind = i % 4
        if kind == 0:
            run(["zip", "-q", "-X", "-r", target + ".zip", "project"], cwd=base)
            os.rename(target + ".zip", target)
        elif kind == 1:
            with open(target, "wb") as f:  # streamed: data descriptors everywhere
                subprocess.run(["zip", "-q", "-X", "-r", "-", "project"], cwd=base, check=True, stdout=f)
        elif kind == 2:
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
                for name, data in files_of(tree):
                    z.writestr(name, data)
            return buf.getvalue()
        else:
            run(["jar", "cf", target, "project"], cwd=base)
            return read(target)
        return read(target)
    raise ValueError(fmt)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = hashlib.sha256(read(os.path.abspath(__file__)) +
                           read(os.path.join(root, "tests", "fixtures", "gen", "carve_layout.py")) +
                           read(os.path.join(root, "tests", "fixtures", "gen", "rar_archives.py"))).hexdigest()
    with open(os.path.join(out, "archive.formats"), "w") as f:
        f.write(" ".join(FORMATS) + "\n")
    with open(os.path.join(out, "archive.photorec"), "w") as f:
        f.write(PHOTOREC + "\n")
    stamp_path = os.path.join(out, "archive.stamp")
    if os.path.exists(stamp_path) and read(stamp_path).decode().strip() == stamp:
        return 0
    rng = random.Random(2020)
    text = corpus(rng)
    files = []
    with tempfile.TemporaryDirectory() as work:
        for fmt in FORMATS:
            for i in range(PER_FAMILY):
                data = one_archive(fmt, i, work, rng, text)
                files.append(("%s%d" % (fmt, i), fmt, data, "-"))
    rng.shuffle(files)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=21)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image.write(os.path.join(out, "archive.img"), os.path.join(out, "archive.manifest"))
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
