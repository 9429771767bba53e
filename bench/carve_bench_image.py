#!/usr/bin/python3
"""Makes the carving benchmark's two 1 GiB images into OUTDIR (once; kept while the stamp fits):
  contig.img   seeded random bytes with 300 files (JPEG by cjpeg, PNG and BMP by PIL, gzip)
               of about 1 MiB each, contiguous at 4 KiB clusters
  frag.img     the same kind of files in 2 to 4 pieces with gaps of 1 to 64 clusters
each with a manifest (tests/fixtures/gen/carve_layout.py), the format names of Velmora's request
(.formats) and photorec's option line (.photorec)."""
import gzip
import hashlib
import io
import os
import random
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fixtures", "gen"))
from carve_layout import CarveImage, Cursor, contiguous, expected_name, fragmented  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
FILES_PER_FORMAT = 75
PHOTOREC_OPTIONS = ("partition_none,options,mode_ext2,fileopt,everything,disable,"
                    "jpg,enable,png,enable,bmp,enable,gz,enable,search")


def picture(w, h, seed):
    """Noise over a gradient: photo-sized files that do not compress away."""
    from PIL import Image
    rng = random.Random(seed)
    noise = [Image.effect_noise((w, h), 40 + rng.randint(0, 40)) for _ in range(3)]
    base = Image.merge("RGB", noise)
    tint = Image.new("RGB", (w, h), (rng.randint(0, 255), rng.randint(0, 255), rng.randint(0, 255)))
    return Image.blend(base, tint, 0.3)


def make_files(work, seed):
    rng = random.Random(seed)
    files = []
    corpus = " ".join(rng.choice(["sector", "cluster", "volume", "header", "stream", "recover", "deleted",
                                  "fragment", "journal", "extent", "signature", "parser", "offset"]) +
                      str(rng.randint(0, 999)) for _ in range(900000)).encode()
    for i in range(FILES_PER_FORMAT):
        w, h = 900 + rng.randint(0, 300), 700 + rng.randint(0, 200)
        ppm = os.path.join(work, "b.ppm")
        picture(w, h, seed + i).save(ppm)
        jpg = os.path.join(work, "b.jpg")
        subprocess.run(["cjpeg", "-quality", str(85 + i % 10), *(["-progressive"] if i % 4 == 0 else []),
                        "-outfile", jpg, ppm], check=True)
        files.append(("j%d" % i, "jpg", open(jpg, "rb").read(), expected_name("jpg")))
        buf = io.BytesIO()
        picture(560 + rng.randint(0, 100), 420 + rng.randint(0, 100), seed + 500 + i).save(buf, format="PNG")
        files.append(("p%d" % i, "png", buf.getvalue(), expected_name("png")))
        buf = io.BytesIO()
        picture(560 + rng.randint(0, 120), 520 + rng.randint(0, 120), seed + 900 + i).save(buf, format="BMP")
        files.append(("b%d" % i, "bmp", buf.getvalue(), expected_name("bmp")))
        start = rng.randint(0, len(corpus) - 3500000)
        files.append(("g%d" % i, "gz", gzip.compress(corpus[start:start + 3200000 + rng.randint(0, 300000)], 6,
                                                     mtime=0), expected_name("gz")))
    rng.shuffle(files)
    return files


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = hashlib.sha256(open(os.path.abspath(__file__), "rb").read() +
                           open(os.path.join(root, "tests", "fixtures", "gen", "carve_layout.py"), "rb").read()).hexdigest()
    for kind in ("contig", "frag"):
        with open(os.path.join(out, kind + ".formats"), "w") as f:
            f.write("jpg png bmp gz\n")
        with open(os.path.join(out, kind + ".photorec"), "w") as f:
            f.write(PHOTOREC_OPTIONS + "\n")
    stamp_path = os.path.join(out, "stamp")
    if os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp:
        return 0
    with tempfile.TemporaryDirectory() as work:
        files = make_files(work, 77)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=11)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image.write(os.path.join(out, "contig.img"), os.path.join(out, "contig.manifest"))

    rng = random.Random(12)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=13)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        clusters = (len(data) + CLUSTER - 1) // CLUSTER
        count = rng.choice([2, 2, 3, 4])
        cuts = sorted(rng.sample(range(1, clusters), count - 1))
        splits = [b - a for a, b in zip([0] + cuts[:-1], cuts)]
        gaps = [rng.randint(1, 64) for _ in range(count - 1)]
        image.place(fid, fmt, data, name, fragmented(cur, data, splits, gaps))
        cur.take(0, rng.randint(1, 40))
    image.write(os.path.join(out, "frag.img"), os.path.join(out, "frag.manifest"))
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
