#!/usr/bin/python3
"""The carving benchmark's image of files cut short, into OUTDIR (once; kept while the stamp fits):
  cut.img        1.5 GiB of seeded random bytes holding the whole files of disk.img (installed files
                 of 30 kinds, at their own places) and, in the free room between them, the first
                 clusters of files of every kind that states a length: the files of the disk,
                 archive, audio, video, database and exe families (made first, into OUTDIR), each cut
                 at a random cluster (a random sector below 8 KiB) as a deleted file is cut where its
                 later clusters were written over; one cut in three is followed by zeroed clusters (as
                 freed, wiped or trimmed blocks read), the others by the random bytes. Beside them lie
                 first clusters whose stated length runs far past the image: a ZIP64 local header of
                 an entry of 4 GiB + 5 bytes, a WAV, an AVI and a RIFF of 4 GiB, an MP4 whose media box
                 states 8 GiB, a tar entry of 8 GiB and a PNG chunk of 2 GiB, each followed by zeros.
  cut.manifest   the whole files only (tests/fixtures/gen/carve_layout.py): the cut ones can only be
                 found partial, and are listed in cut.cuts (offset, kind, whole size, bytes kept,
                 followed by zeros or not)
  cut.formats    "*": every module enabled by default
  cut.photorec   photorec's /cmd options with every family on
A cut file is the common case on a disk of deleted files: this image shows whether one that promises
more than its bytes hold holds the pass up."""
import hashlib
import os
import random
import struct
import subprocess
import sys

from carve_family_common import CLUSTER, SECTOR, CarveImage, is_made, stamp_of, write_image_files

FAMILY = "cut"
PHOTOREC = "partition_none,options,mode_ext2,fileopt,everything,enable,search"
IMAGE_SIZE = 1536 << 20
here = os.path.dirname(os.path.abspath(__file__))
SOURCES = ["disk", "archive", "audio", "video", "database", "exe"]
# The kinds of the source families whose files state a length somewhere in their structure (a size
# field, a chunk, box, block or record length, a table of offsets); text and plain compressed
# streams (gz, bz2, amr, mail, text) state none.
STATED = {
    "zip", "jar", "whl", "odf", "png", "exe", "dll", "sys", "ttf", "otf", "ico", "jpg", "gif", "wav", "mp3",
    "sqlite", "pdf", "cab", "iso", "rar", "7z", "tar", "xz", "zst", "aiff", "ogg", "mid", "m4a", "mp4", "avi",
    "mkv", "mpg", "ts", "flv", "asf", "mxf", "rm", "dbf", "mdb", "pst", "kdbx", "torrent", "vhd", "vhdx", "vmdk",
}
CUT_FILES = 360          # cut files laid in all
CUT_BYTES = 420 << 20    # at most this many of their bytes kept
ZERO_SHARE = 3           # one cut in ZERO_SHARE is followed by zeroed clusters


def read_manifest(path):
    """[(id, format, size, [(offset, length)])] of a family's manifest."""
    files = []
    for line in open(path):
        fields = line.rstrip("\n").split("\t")
        if fields[0] != "file":
            continue
        pieces = [tuple(int(x) for x in p.split("+")) for p in fields[6].split(",")]
        files.append((fields[1], fields[2], int(fields[4]), pieces))
    return files


def file_bytes(image, pieces):
    out = bytearray()
    for offset, length in pieces:
        image.seek(offset)
        out += image.read(length)
    return bytes(out)


def cut_length(rng, size):
    """Where a deleted file of `size` bytes is cut: a random cluster boundary, a sector below 8 KiB."""
    if size > 2 * CLUSTER:
        return rng.randrange(1, (size - 1) // CLUSTER + 1) * CLUSTER
    return rng.randrange(1, max(2, (size - 1) // SECTOR + 1)) * SECTOR


def far_headers():
    """First clusters whose stated length runs far past any image of this benchmark, zeros after
    their few bytes of structure: (kind, bytes)."""
    big = (4 << 30) + 5
    name = b"data/big.bin"
    zip64 = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0x6000, 0x5821, 0x1234ABCD, 0xFFFFFFFF, 0xFFFFFFFF,
                        len(name), 20) + name + struct.pack("<HHQQ", 1, 16, big, big)
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    wav = b"RIFF" + struct.pack("<I", 0xFFFFFFF0) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + \
        b"data" + struct.pack("<I", 0xFFFFFFC0) + bytes(range(256)) * 8
    avih = struct.pack("<14I", 40000, 0, 0, 0x10, 100, 0, 1, 0, 320, 240, 0, 0, 0, 0)
    avi = b"RIFF" + struct.pack("<I", 0xFFFFFFF0) + b"AVI " + b"LIST" + struct.pack("<I", 4 + 8 + len(avih)) + \
        b"hdrl" + b"avih" + struct.pack("<I", len(avih)) + avih + b"LIST" + struct.pack("<I", 0xFFFFFF00) + b"movi"
    ftyp = struct.pack(">I", 24) + b"ftypisom" + struct.pack(">I", 512) + b"isomiso2"
    mp4 = ftyp + struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 8 << 30) + bytes(range(256)) * 4
    tar = bytearray(512)
    tar[0:8] = b"big.bin\0"
    tar[100:108] = b"0000644\0"
    tar[108:116] = b"0001750\0"
    tar[116:124] = b"0001750\0"
    tar[124:136] = b"77777777777\0"
    tar[136:148] = b"14712341234\0"
    tar[156] = ord("0")
    tar[257:263] = b"ustar\0"
    tar[263:265] = b"00"
    tar[148:156] = b"        "
    tar[148:156] = ("%06o\0 " % sum(tar)).encode()
    ihdr = struct.pack(">IIBBBBB", 640, 480, 8, 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + ihdr + \
        struct.pack(">I", __import__("zlib").crc32(b"IHDR" + ihdr)) + struct.pack(">I", 0x7FFFFFF0) + b"IDAT" + \
        bytes([0x78, 0x9C])
    return [("zip64", zip64), ("wav", wav), ("avi", avi), ("mp4", mp4), ("tar", bytes(tar)), ("png", png)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for family in SOURCES:
        subprocess.run(["/usr/bin/python3", os.path.join(here, "carve_bench_%s.py" % family), out], check=True)
    sources = {family: open(os.path.join(out, family + ".stamp")).read().strip() for family in SOURCES}
    stamp = stamp_of(__file__) + hashlib.sha256(repr(sorted(sources.items())).encode()).hexdigest()
    if is_made(out, FAMILY, stamp):
        return 0
    rng = random.Random(61)
    whole = read_manifest(os.path.join(out, "disk.manifest"))
    image = CarveImage(IMAGE_SIZE, sector=SECTOR, cluster=CLUSTER, background="random", seed=62)
    with open(os.path.join(out, "disk.img"), "rb") as disk:
        for fid, fmt, size, pieces in whole:
            image.place(fid, fmt, file_bytes(disk, pieces), None, pieces)

    # Cut files, drawn alike from every source family's files of a stating kind.
    pool = []
    for family in SOURCES:
        for fid, fmt, size, pieces in read_manifest(os.path.join(out, family + ".manifest")):
            if fmt in STATED and len(pieces) == 1:
                pool.append((family, fid, fmt, size, pieces))
    rng.shuffle(pool)
    cuts = []
    kept = 0
    for family, fid, fmt, size, pieces in pool:
        if len(cuts) == CUT_FILES:
            break
        keep = cut_length(rng, size)
        if kept + keep > CUT_BYTES:
            continue
        with open(os.path.join(out, family + ".img"), "rb") as src:
            data = file_bytes(src, pieces)[:keep]
        zeros = rng.randrange(ZERO_SHARE) == 0
        cuts.append((fmt, size, data, rng.randint(1, 64) if zeros else 0))
        kept += keep
    for kind, data in far_headers():
        cuts.append((kind, 0, data + bytes(-len(data) % CLUSTER), rng.randint(1, 16)))
    rng.shuffle(cuts)

    # The free room between the whole files, cluster by cluster, handed out in order of place.
    used = sorted(image.used)
    free = []
    at = 1 << 20
    for a, b in used + [(IMAGE_SIZE - (1 << 20), IMAGE_SIZE)]:
        start = (at + CLUSTER - 1) // CLUSTER * CLUSTER
        if a - start >= CLUSTER:
            free.append((start, a - a % CLUSTER))
        at = max(at, b)
    spots = []
    for fmt, size, data, zero_clusters in cuts:
        need = (len(data) + CLUSTER - 1) // CLUSTER + zero_clusters + 1
        room = [i for i, (a, b) in enumerate(free) if (b - a) // CLUSTER >= need + 1]
        if not room:
            continue
        i = rng.choice(room)
        a, b = free[i]
        offset = a + rng.randrange(0, (b - a) // CLUSTER - need) * CLUSTER + CLUSTER
        end = offset + (need - 1) * CLUSTER
        free[i:i + 1] = [r for r in ((a, offset - CLUSTER), (end + CLUSTER, b)) if r[1] - r[0] >= CLUSTER]
        image._claim(offset, (need - 1) * CLUSTER)
        spots.append((offset, fmt, size, data, zero_clusters))
    spots.sort()

    def write_cuts(image_path):
        with open(image_path, "r+b") as f:
            for offset, _, _, data, zero_clusters in spots:
                f.seek(offset)
                f.write(data)
                if zero_clusters:
                    f.write(bytes(-len(data) % CLUSTER + zero_clusters * CLUSTER))

    write_image_files(out, FAMILY, image, "*", PHOTOREC, "", zero_tails=True)
    write_cuts(os.path.join(out, FAMILY + ".img"))
    with open(os.path.join(out, FAMILY + ".cuts"), "w") as f:
        for offset, fmt, size, data, zero_clusters in spots:
            f.write("%d\t%s\t%d\t%d\t%s\n" % (offset, fmt, size, len(data), "zeros" if zero_clusters else "random"))
    # Stamped only once the cut files are in: an interrupted run makes the image again.
    with open(os.path.join(out, FAMILY + ".stamp"), "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
