#!/usr/bin/python3
"""The carving benchmark's image of fragmented files of several kinds, into OUTDIR (once; kept
while the stamp fits):
  fragmix.img        seeded random bytes holding JPEG (cjpeg, some progressive, some with restart
                     markers), PNG (PIL and installed), ZIP and JAR (installed jars, python
                     zipfile), gzip (installed and made), PDF (ghostscript, PIL, qpdf object
                     streams), MP3 (lame) and Ogg Vorbis (oggenc) files, as many in 2, 3 and 4
                     pieces on 4 KiB clusters with 1 to 20 foreign clusters between the pieces
  fragmix.manifest   where each lies (tests/fixtures/gen/carve_layout.py)
  fragmix.formats    the format names of Velmora's request
  fragmix.photorec   photorec's /cmd options
Velmora carves it with repair; the benchmark prints recall by piece count."""
import gzip
import hashlib
import io
import os
import random
import subprocess
import sys
import tempfile
import zipfile

from carve_family_common import CLUSTER, SECTOR, gen, is_made, stamp_of, write_image_files
from carve_layout import CarveImage, Cursor, fragmented  # noqa: E402

FAMILY = "fragmix"
FORMATS = "jpg png zip gz pdf mp3 ogg"
PHOTOREC = ("partition_none,options,mode_ext2,fileopt,everything,disable,jpg,enable,png,enable,zip,enable,"
            "gz,enable,pdf,enable,mp3,enable,ogg,enable,search")
PER_FORMAT = 18  # six in each piece count
MAX_GAP = 20
WORDS = ["sector", "cluster", "volume", "header", "stream", "recover", "deleted", "fragment", "journal",
         "extent", "signature", "parser", "offset", "block", "image", "device", "table", "record"]


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def words(rng, n):
    return " ".join(rng.choice(WORDS) + str(rng.randint(0, 999)) for _ in range(n))


def picture(w, h, seed):
    from PIL import Image
    rng = random.Random(seed)
    noise = [Image.effect_noise((w, h), 30 + rng.randint(0, 40)) for _ in range(3)]
    base = Image.merge("RGB", noise)
    tint = Image.new("RGB", (w, h), (rng.randint(0, 255), rng.randint(0, 255), rng.randint(0, 255)))
    return Image.blend(base, tint, 0.4)


def installed(ext, lo, hi, rng, count):
    found = []
    for root in ("/usr/share", "/usr/lib"):
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.lower().endswith("." + ext) and not os.path.islink(path) and os.path.isfile(path):
                    if lo <= os.path.getsize(path) <= hi:
                        found.append(path)
    return [open(p, "rb").read() for p in sorted(rng.sample(found, min(count, len(found))))]


def jpegs(work, rng):
    out = []
    for i in range(PER_FORMAT):
        ppm = os.path.join(work, "j.ppm")
        picture(300 + rng.randint(0, 500), 240 + rng.randint(0, 400), 100 + i).save(ppm)
        path = os.path.join(work, "j.jpg")
        extra = (["-progressive"] if i % 3 == 1 else []) + (["-restart", "2"] if i % 3 == 2 else [])
        run("cjpeg", "-quality", str(75 + i % 20), *extra, "-outfile", path, ppm)
        out.append(open(path, "rb").read())
    return out


def pngs(rng):
    out = installed("png", 40000, 2 << 20, rng, PER_FORMAT // 3)
    while len(out) < PER_FORMAT:
        buf = io.BytesIO()
        picture(200 + rng.randint(0, 300), 150 + rng.randint(0, 300), 300 + len(out)).save(buf, format="PNG")
        out.append(buf.getvalue())
    return out


def zips(rng):
    out = installed("jar", 40000, 3 << 20, rng, PER_FORMAT // 2)
    while len(out) < PER_FORMAT:
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for k in range(rng.randint(3, 12)):
                z.writestr("doc/part%d.txt" % k, words(rng, rng.randint(3000, 30000)))
                if k % 3 == 0:
                    z.writestr("raw/blob%d.bin" % k, rng.randbytes(rng.randint(2000, 40000)))
        out.append(buf.getvalue())
    return out


def gzips(rng):
    out = installed("gz", 40000, 3 << 20, rng, PER_FORMAT // 2)
    while len(out) < PER_FORMAT:
        out.append(gzip.compress(words(rng, rng.randint(40000, 300000)).encode(), 6, mtime=0))
    return out


def pdfs(work, rng):
    out = []
    for i in range(PER_FORMAT):
        path = os.path.join(work, "d.pdf")
        if i % 3 == 0:
            pages = [picture(300 + rng.randint(0, 300), 300 + rng.randint(0, 200), 500 + i * 4 + k)
                     for k in range(1 + rng.randint(0, 2))]
            pages[0].save(path, "PDF", save_all=True, append_images=pages[1:], title="Scan %d" % i)
        else:
            ps = os.path.join(work, "d.ps")
            with open(ps, "w") as f:
                f.write("%%!PS\n[ /Title (Report %d) /DOCINFO pdfmark\n" % i)
                for p in range(4 + rng.randint(0, 30)):
                    f.write("/Helvetica findfont 9 scalefont setfont\n")
                    for line in range(60):
                        f.write("40 %d moveto (%s) show\n" % (780 - 12 * line, words(rng, 12)))
                    f.write("showpage\n")
            run("gs", "-q", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-o", path, ps)
            if i % 3 == 2:
                run("qpdf", "--object-streams=generate", path, path + ".o")
                os.replace(path + ".o", path)
        out.append(open(path, "rb").read())
    return out


def audio(work, rng, kind):
    out = []
    for i in range(PER_FORMAT):
        wav = os.path.join(work, "a.wav")
        seconds = 4 + rng.randint(0, 30)
        run("sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(seconds), "pinknoise", "vol", "0.3",
            "synth", str(seconds), "sine", "mix", str(200 + 40 * i))
        path = os.path.join(work, "a." + kind)
        if kind == "mp3":
            run("lame", "--silent", "-b", str(rng.choice([96, 128, 192])), "--tt", "Take %d" % i, wav, path)
        else:
            run("oggenc", "-Q", "-q", str(rng.randint(1, 6)), "-t", "Take %d" % i, "-o", path, wav)
        out.append(open(path, "rb").read())
    return out


def made_files(work, rng):
    """Every kind's files as (id, format, bytes, pieces), shuffled."""
    made = {"jpg": jpegs(work, rng), "png": pngs(rng), "zip": zips(rng), "gz": gzips(rng),
            "pdf": pdfs(work, rng), "mp3": audio(work, rng, "mp3"), "ogg": audio(work, rng, "ogg")}
    files = []
    for fmt, datas in made.items():
        for i, data in enumerate(datas):
            files.append(("%s%d" % (fmt, i), fmt, data, 2 + i % 3))
    rng.shuffle(files)
    return files


def place_fragmented(image, files, rng, space_after):
    """Lays the files out in their pieces from 1 MiB on, `space_after()` free clusters after each."""
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, count in files:
        clusters = (len(data) + CLUSTER - 1) // CLUSTER
        count = min(count, clusters)
        cuts = sorted(rng.sample(range(1, clusters), count - 1))
        splits = [b - a for a, b in zip([0] + cuts[:-1], cuts)]
        gaps = [rng.randint(1, MAX_GAP) for _ in range(count - 1)]
        image.place(fid, fmt, data, None, fragmented(cur, data, splits, gaps))
        cur.take(0, space_after())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = stamp_of(__file__)
    if is_made(out, FAMILY, stamp):
        return 0
    rng = random.Random(341)
    with tempfile.TemporaryDirectory() as work:
        files = made_files(work, rng)
    total = sum(len(d) for _, _, d, _ in files)
    size = (total * 2 + (64 << 20)) >> 20 << 20
    image = CarveImage(size, sector=SECTOR, cluster=CLUSTER, background="random", seed=342)
    place_fragmented(image, files, rng, lambda: rng.randint(1, 40))
    image.shrink_to_fit()
    write_image_files(out, FAMILY, image, FORMATS, PHOTOREC, stamp, zero_tails=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
