"""What the family images of the carving benchmark (bench/carve_bench_<family>.py) share: the
stamp that keeps a made image, and writing the image with its manifest, format list and photorec
options. Imported by those scripts; not a family itself."""
import hashlib
import os
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
gen = os.path.join(root, "tests", "fixtures", "gen")
sys.path.insert(0, gen)
from carve_layout import CarveImage, Cursor, contiguous  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
SECTOR = 512


def stamp_of(script, extra=()):
    """A digest of the family script, this file, the layout module and `extra` paths."""
    h = hashlib.sha256()
    for path in [os.path.abspath(script), os.path.abspath(__file__), os.path.join(gen, "carve_layout.py"), *extra]:
        h.update(open(path, "rb").read())
    return h.hexdigest()


def is_made(out, family, stamp):
    stamp_path = os.path.join(out, family + ".stamp")
    return (os.path.exists(stamp_path) and os.path.exists(os.path.join(out, family + ".img")) and
            open(stamp_path).read().strip() == stamp)


def _zero_sector_tails(image_path, image):
    """A file's last sector holds zeros after its last byte, as a real write leaves it."""
    with open(image_path, "r+b") as f:
        for p in image.placements:
            offset, length = p.pieces[-1]
            end = offset + length
            tail = -end % SECTOR
            if tail:
                f.seek(end)
                f.write(bytes(tail))


def write_family(out, family, files, rng, image_seed, formats, photorec, stamp):
    """Shuffles `files` [(id, format, bytes, name)] with `rng` and lays them into 1 GiB of seeded
    random bytes, each on a 4 KiB cluster after 1 to 40 free clusters; writes <family>.img,
    .manifest, .formats, .photorec and, last, the stamp."""
    rng.shuffle(files)
    image = CarveImage(GIB, sector=SECTOR, cluster=CLUSTER, background="random", seed=image_seed)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, rng.randint(1, 40)))
    write_image_files(out, family, image, formats, photorec, stamp, zero_tails=True)


def write_image_files(out, family, image, formats, photorec, stamp, zero_tails):
    """Writes <family>.img and .manifest (the image's last sector tails zeroed where asked), .formats,
    .photorec and, last, the stamp, so that an interrupted run makes the family again."""
    image_path = os.path.join(out, family + ".img")
    image.write(image_path, os.path.join(out, family + ".manifest"))
    if zero_tails:
        _zero_sector_tails(image_path, image)
    with open(os.path.join(out, family + ".formats"), "w") as f:
        f.write(formats + "\n")
    with open(os.path.join(out, family + ".photorec"), "w") as f:
        f.write(photorec + "\n")
    with open(os.path.join(out, family + ".stamp"), "w") as f:
        f.write(stamp + "\n")
