#!/usr/bin/python3
"""The carving benchmark's image of a disk of installed files, into OUTDIR (once; kept while the
stamp fits):
  disk.img        1.5 GiB of seeded random bytes holding about 440 files of 30 kinds that this
                  machine's packages installed, in the proportions a disk of installed software holds
                  them (many small compressed manual pages, icons, scripts and text; fewer
                  libraries, archives, fonts and programs), each kind's files picked among those
                  installed, half by count and half by bytes, so that their sizes (1 KiB to
                  24 MiB) spread as installed files' do; each on the 4 KiB grid, the gaps between
                  them spreading the files over the whole image (about a third of it holds files).
                  Between them lie files of kinds no carver knows (Linux libraries and
                  programs, message catalogues, compiled Python), which are not in the manifest: a
                  disk is full of them, and their structured bytes are what header matching meets
                  most on a real disk.
  disk.manifest   where each listed file lies (tests/fixtures/gen/carve_layout.py)
  disk.formats    "*": every module enabled by default
  disk.photorec   photorec's /cmd options with every family on
The files are picked by a key of their path among the matching files, so the image is the same
while the installed packages are, and a package installed later changes only the picks its own
files win."""
import hashlib
import math
import os
import random
import sys

from carve_family_common import CLUSTER, SECTOR, CarveImage, Cursor, is_made, stamp_of, write_image_files

FAMILY = "disk"
PHOTOREC = "partition_none,options,mode_ext2,fileopt,everything,enable,search"
IMAGE_SIZE = 1536 << 20
# (manifest format, extensions, files). The counts follow how many of each kind an installed system
# holds (compressed manual pages, icons, Python and text far ahead), flattened so that every kind
# carving knows and this machine has is there at least a few times.
KINDS = [
    ("gz", ("gz",), 40), ("png", ("png",), 40), ("svg", ("svg",), 20), ("xml", ("xml",), 25),
    ("html", ("html", "htm"), 20), ("json", ("json",), 20), ("txt", ("txt",), 20), ("py", ("py",), 25),
    ("pl", ("pl", "pm"), 8), ("js", ("js",), 10), ("css", ("css",), 5), ("md", ("md",), 10), ("csv", ("csv",), 8),
    ("pdf", ("pdf",), 4), ("jar", ("jar",), 20), ("zip", ("zip",), 8), ("whl", ("whl",), 3),
    ("odf", ("odt", "ott", "ods", "odp"), 8), ("exe", ("exe",), 25), ("dll", ("dll",), 35), ("sys", ("sys",), 5),
    ("ttf", ("ttf",), 20), ("otf", ("otf",), 10), ("jpg", ("jpg", "jpeg"), 6), ("gif", ("gif",), 12),
    ("ico", ("ico",), 6), ("wav", ("wav",), 15), ("mp3", ("mp3",), 2), ("bz2", ("bz2",), 6),
    ("sqlite", ("db", "sqlite"), 2),
]
# Kinds no carver is asked for, laid between the others and left out of the manifest: "elf" takes
# Linux programs and libraries by their magic, whatever their name.
FOREIGN = [("so", ("so",), 40), ("mo", ("mo",), 20), ("pyc", ("pyc",), 30), ("elf", (), 12)]
MIN_SIZE = 1024
MAX_SIZE = 24 << 20
ROOTS = ["/usr/share", "/usr/lib", "/usr/bin"]


def candidates():
    """Every regular file under ROOTS of a wanted kind, by kind, in path order."""
    by_ext = {}
    for kind, exts, _ in KINDS + FOREIGN:
        for e in exts:
            by_ext[e] = kind
    found = {kind: [] for kind, _, _ in KINDS + FOREIGN}
    for root in ROOTS:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                size = os.path.getsize(path)
                if not MIN_SIZE <= size <= MAX_SIZE:
                    continue
                ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
                if ext in by_ext:
                    found[by_ext[ext]].append((path, size))
                elif "." not in name and root == "/usr/bin":
                    with open(path, "rb") as f:
                        if f.read(4) == b"\x7fELF":
                            found["elf"].append((path, size))
    return found


def path_key(path):
    """A number in (0, 1] that only the path decides: a package installed later changes the pick
    only where its own files win."""
    return (int.from_bytes(hashlib.sha256(path.encode()).digest()[:8], "big") + 1) / 2.0 ** 64


def pick(found, kinds):
    """Each kind's files, one copy of each content, as (kind, path, bytes): half picked file by file
    (most installed files are small), half by their bytes (most of a disk's bytes lie in its few
    large files), each by a key of its path alone."""
    kept = []
    seen = set()
    for kind, _, most in kinds:
        pool = found[kind]
        count = min(most, len(pool))
        by_file = sorted(pool, key=lambda f: path_key(f[0]))[:count - count // 2]
        chosen = set(by_file)
        # Weighted sampling without replacement: the largest key^(1/size) wins.
        rest = sorted((f for f in pool if f not in chosen),
                      key=lambda f: math.log(path_key("bytes " + f[0])) / f[1], reverse=True)
        picked = by_file + rest[:count // 2]
        for path, _ in sorted(picked):
            data = open(path, "rb").read()
            digest = hashlib.sha256(data).digest()
            if digest in seen:  # a file's bytes count for one place only
                continue
            seen.add(digest)
            kept.append((kind, path, data))
    return kept


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    found = candidates()
    listed = pick(found, KINDS)
    foreign = pick(found, FOREIGN)
    listing = hashlib.sha256("\n".join("%s %d" % (p, len(d)) for _, p, d in listed + foreign).encode()).hexdigest()
    stamp = stamp_of(__file__) + listing
    if is_made(out, FAMILY, stamp):
        return 0
    files = [("d%d" % i, kind, data, True, path) for i, (kind, path, data) in enumerate(listed)]
    files += [("x%d" % i, kind, data, False, path) for i, (kind, path, data) in enumerate(foreign)]
    # In an order of their paths' keys: a file more or less moves the others but little.
    files = [f[:4] for f in sorted(files, key=lambda f: path_key("place " + f[4]))]
    layout = random.Random(45)
    image = CarveImage(IMAGE_SIZE, sector=SECTOR, cluster=CLUSTER, background="random", seed=46)
    cur = Cursor(image, 1 << 20)
    clusters = sum(cur.clusters(len(data)) for _, _, data, _ in files)
    # Free clusters between files: on average what spreads them over the image, 1 at least, and
    # together no more than there is room for.
    free = (IMAGE_SIZE - (2 << 20)) // CLUSTER - clusters
    mean_gap = max(1, free // (len(files) + 1))
    gaps = [layout.randint(1, 2 * mean_gap - 1) for _ in files]
    if sum(gaps) > free:
        gaps = [max(1, g * free // sum(gaps)) for g in gaps]
    unlisted = []
    for (fid, kind, data, in_manifest), gap in zip(files, gaps):
        offset = cur.take(len(data), gap)
        if in_manifest:
            image.place(fid, kind, data, None, [(offset, len(data))])
        else:
            image._claim(offset, len(data))
            unlisted.append((offset, data))

    def write_unlisted(image_path):
        with open(image_path, "r+b") as f:
            for offset, data in unlisted:
                f.seek(offset)
                f.write(data)
                f.write(bytes(-(offset + len(data)) % SECTOR))

    # Stamped only once the unlisted files are in: an interrupted run makes the image again.
    write_image_files(out, FAMILY, image, "*", PHOTOREC, "", zero_tails=True)
    write_unlisted(os.path.join(out, FAMILY + ".img"))
    with open(os.path.join(out, FAMILY + ".stamp"), "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
