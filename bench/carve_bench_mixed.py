#!/usr/bin/python3
"""The carving benchmark's mixed image of real files, into OUTDIR (once; kept while the stamp fits):
  mixed.img        1 GiB of seeded random bytes holding files this machine has installed (fonts,
                   pictures and icons, documents and help pages, archives and packages, program
                   files and libraries for Windows, sounds), each once, each on a 4 KiB cluster
                   after 1 to 40 free clusters
  mixed.manifest   where each lies (tests/fixtures/gen/carve_layout.py)
  mixed.formats    "*": every module enabled by default
  mixed.photorec   photorec's /cmd options with every family on
The files are picked by a seeded choice among the matching files under /usr, so the image is the
same while the installed packages are."""
import hashlib
import os
import random
import sys

from carve_family_common import is_made, stamp_of, write_family

FAMILY = "mixed"
PHOTOREC = "partition_none,options,mode_ext2,fileopt,everything,enable,search"
# Extensions (several may make one kind) and how many files of each kind at most.
KINDS = [
    (("ttf",), 40), (("otf",), 30), (("png",), 40), (("svg",), 30), (("pdf",), 10), (("gz",), 40),
    (("html", "htm"), 30), (("json",), 30), (("xml",), 30), (("txt",), 30), (("csv",), 20), (("jar",), 25),
    (("whl",), 5), (("zip",), 10), (("odt",), 5), (("exe",), 30), (("dll",), 40), (("jpg", "jpeg"), 10),
    (("gif",), 20), (("ico",), 10), (("wav",), 20), (("mp3",), 5), (("bz2",), 8), (("db", "sqlite"), 5),
]
MIN_SIZE = 4096
MAX_SIZE = 24 << 20
MAX_TOTAL = 800 << 20
ROOTS = ["/usr/share", "/usr/lib"]


def candidates():
    """Every regular file under ROOTS with a wanted extension, by kind, in path order."""
    by_ext = {}
    for exts, _ in KINDS:
        for e in exts:
            by_ext[e] = exts[0]
    found = {exts[0]: [] for exts, _ in KINDS}
    for root in ROOTS:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
                if ext not in by_ext:
                    continue
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                size = os.path.getsize(path)
                if MIN_SIZE <= size <= MAX_SIZE:
                    found[by_ext[ext]].append((path, size))
    return found


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(34)
    found = candidates()
    picked = []
    for exts, most in KINDS:
        pool = found[exts[0]]
        chosen = sorted(rng.sample(pool, min(most, len(pool))))
        picked.extend((exts[0], path, size) for path, size in chosen)
    rng.shuffle(picked)
    total = 0
    kept = []
    seen = set()
    for kind, path, size in picked:
        if total + size > MAX_TOTAL:
            continue
        data = open(path, "rb").read()
        digest = hashlib.sha256(data).digest()
        if digest in seen:  # one copy of each content: a file's bytes count for one place only
            continue
        seen.add(digest)
        kept.append((kind, path, data))
        total += size
    listing = hashlib.sha256("\n".join("%s %d" % (p, len(d)) for _, p, d in kept).encode()).hexdigest()
    stamp = stamp_of(__file__) + listing
    if is_made(out, FAMILY, stamp):
        return 0
    files = [("m%d" % i, kind, data, None) for i, (kind, path, data) in enumerate(kept)]
    write_family(out, FAMILY, files, random.Random(35), 36, "*", PHOTOREC, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
