#!/usr/bin/python3
"""Makes the carving benchmark's picture image into OUTDIR (once; kept while the stamp fits):
  picture.img   1 GiB of seeded random bytes holding several hundred pictures and camera raws,
                each contiguous at 4 KiB clusters, the rest of its last sector zero-filled as a
                real write leaves it
with its manifest (tests/fixtures/gen/carve_layout.py), the format names of Velmora's request
(picture.formats) and photorec's option line (picture.photorec).
The files come from the tools of tests/fixtures/gen/picture_samples.sh (ImageMagick, cwebp,
img2webp, potrace, dot, cjxl, tiffcp, exiftool, heif-enc, avifenc), each from its own seed so no
two are alike; RW2, RAF and X3F wrap tool-made pixels and JPEG previews in their headers.
Figures of one run (Release, load average about 28 on 8 cores; cat 10,366 MiB/s):
  picture: 425 files; photorec 693 MiB/s, found 82.4 %, exact 50.6 %; Velmora 750 MiB/s, found
  98.8 %, exact 96.5 %; speed ratio Velmora/photorec 1.08. Per format, photorec found/exact then
  Velmora found/exact (%): arw 100/0 100/100, avif 100/100 100/100, dng 100/0 100/100,
  gif 97.5/97.5 100/100, heic 100/100 100/100, ico 73.3/73.3 100/100, jxl 0/0 100/66.7,
  nef 60/60 100/100, orf 66.7/66.7 100/100, pef 100/0 100/100, psd 83.3/0 96.7/96.7,
  raf 100/100 100/100, rw2 100/0 100/100, srw 100/0 100/100, svg 100/100 100/100,
  tif 50/0 90/90, webp 100/100 100/100, x3f 100/0 100/100.
"""
import concurrent.futures
import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fixtures", "gen"))
from carve_layout import CarveImage, Cursor, contiguous  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
SECTOR = 512
JOBS = 3
CONVERT = "/usr/bin/convert"
PHOTOREC_OPTIONS = ("partition_none,options,mode_ext2,fileopt,everything,disable,gif,enable,ico,enable,"
                    "psd,enable,tif,enable,orf,enable,raf,enable,rw2,enable,x3f,enable,riff,enable,mov,enable,"
                    "tx?,enable,search")
# The picture and camera-raw modules as registered.
FORMATS = "gif webp ico psd svg jxl tif arw cr2 dng nef orf pef srw heic avif cr3 raf rw2 x3f"
# Files per format in the image.
COUNTS = {"gif": 40, "webp": 40, "ico": 30, "psd": 30, "svg": 30, "jxl": 30, "tif": 40, "dng": 15, "nef": 15,
          "arw": 15, "pef": 15, "srw": 15, "orf": 15, "heic": 25, "avif": 25, "rw2": 15, "raf": 15, "x3f": 15}


def run(*args, cwd=None):
    subprocess.run(list(args), check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def source(work, rng, w, h, name="src.png"):
    """A seeded picture: plasma, or noise over a gradient that does not compress away."""
    path = os.path.join(work, name)
    seed = str(rng.randint(1, 1 << 30))
    if rng.random() < 0.5:
        run(CONVERT, "-size", "%dx%d" % (w, h), "-seed", seed, "plasma:fractal", path)
    else:
        run(CONVERT, "-size", "%dx%d" % (w, h), "-seed", seed, "xc:", "+noise", "Random",
            "-size", "%dx%d" % (w, h), "gradient:#%06x-#%06x" % (rng.getrandbits(24), rng.getrandbits(24)),
            "-compose", "blend", "-define", "compose:args=%d" % rng.randint(30, 80), "-composite", path)
    return path


def exif_dated(path, rng):
    run("exiftool", "-q", "-overwrite_original",
        "-DateTimeOriginal=%04d:%02d:%02d %02d:%02d:%02d" % (rng.randint(2005, 2025), rng.randint(1, 12),
                                                               rng.randint(1, 28), rng.randint(0, 23),
                                                               rng.randint(0, 59), rng.randint(0, 59)), path)


def make_gif(work, rng, i):
    out = os.path.join(work, "out.gif")
    w, h = rng.randint(200, 900), rng.randint(200, 700)
    if i % 4 == 0:
        frames = [source(work, rng, w // 2, h // 2, "f%d.png" % k) for k in range(rng.randint(2, 5))]
        run(CONVERT, "-delay", "10", *frames, "-loop", "0", out)
    else:
        extra = ["-interlace", "GIF"] if i % 4 == 1 else ["-comment", "frame %d" % i] if i % 4 == 2 else []
        run(CONVERT, source(work, rng, w, h), *extra, ("gif87:" if i % 8 == 3 else "") + out)
    return read(out)


def make_webp(work, rng, i):
    out = os.path.join(work, "out.webp")
    w, h = rng.randint(300, 1400), rng.randint(300, 1000)
    if i % 5 == 4:
        a, b = source(work, rng, w, h, "a.png"), source(work, rng, w, h, "b.png")
        run("img2webp", "-loop", "0", a, b, "-o", out)
    elif i % 5 == 3:
        jpg = os.path.join(work, "src.jpg")
        run(CONVERT, source(work, rng, w, h), jpg)
        exif_dated(jpg, rng)
        run("cwebp", "-quiet", "-q", str(rng.randint(60, 95)), "-metadata", "exif", jpg, "-o", out)
    else:
        mode = ["-lossless"] if i % 5 == 0 else ["-q", str(rng.randint(60, 95))]
        run("cwebp", "-quiet", *mode, source(work, rng, w, h), "-o", out)
    return read(out)


def make_ico(work, rng, i):
    out = os.path.join(work, "out.ico")
    src = source(work, rng, 256, 256)
    sizes = rng.choice(["16,32,48,256", "16,24,32,48,64,128", "32,48,256", "16,32,48,64,96,128,256"])
    run(CONVERT, src, "-define", "icon:auto-resize=" + sizes, out)
    return read(out)


def make_psd(work, rng, i):
    psb = i % 6 == 5
    out = os.path.join(work, "out.psb" if psb else "out.psd")
    w, h = rng.randint(300, 1000), rng.randint(300, 800)
    src = source(work, rng, w, h)
    if i % 6 == 1:
        run(CONVERT, "-depth", "8", src, "(", source(work, rng, w // 2, h // 2, "l.png"), ")", "-compress", "RLE", out)
    else:
        depth = "16" if i % 6 == 2 else "8"
        comp = "None" if i % 6 == 3 else "RLE"
        run(CONVERT, src, "-depth", depth, "-compress", comp, ("psb:" if psb else "") + out)
    if i % 6 == 4:
        exif_dated(out, rng)
    return read(out)


def make_svg(work, rng, i):
    out = os.path.join(work, "out.svg")
    if i % 2 == 0:
        w, h = rng.randint(300, 900), rng.randint(300, 900)
        draws = []
        for _ in range(rng.randint(5, 40)):
            x, y, r = rng.randint(0, w), rng.randint(0, h), rng.randint(5, 80)
            draws += ["-draw", "circle %d,%d %d,%d" % (x, y, x + r, y)]
        pbm = os.path.join(work, "t.pbm")
        run(CONVERT, "-size", "%dx%d" % (w, h), "xc:white", "-fill", "black", *draws, pbm)
        run("potrace", "-s", pbm, "-o", out)
    else:
        n = rng.randint(10, 120)
        edges = "; ".join("n%d -> n%d" % (rng.randrange(n), rng.randrange(n)) for _ in range(n * 2))
        with open(os.path.join(work, "g.dot"), "w") as f:
            f.write("digraph G { %s; }\n" % edges)
        run("dot", "-Tsvg", os.path.join(work, "g.dot"), "-o", out)
    return read(out)


def make_jxl(work, rng, i):
    out = os.path.join(work, "out.jxl")
    w, h = rng.randint(300, 1200), rng.randint(300, 900)
    if i % 3 == 2:
        jpg = os.path.join(work, "src.jpg")
        run(CONVERT, source(work, rng, w, h), "-quality", str(rng.randint(70, 95)), jpg)
        exif_dated(jpg, rng)
        run("cjxl", jpg, out)  # recompressed JPEG: container with jbrd and Exif
    else:
        container = ["--container=1"] if i % 3 == 1 else []
        run("cjxl", "-q", str(rng.randint(70, 95)), "-e", "1", *container, source(work, rng, w, h), out)
    return read(out)


def make_tiff_base(work, rng, w, h, compress="None", name="plain.tif"):
    out = os.path.join(work, name)
    run(CONVERT, source(work, rng, w, h), "-depth", "8", "-compress", compress, out)
    return out


def make_tif(work, rng, i):
    w, h = rng.randint(200, 900), rng.randint(200, 700)
    kind = i % 6
    if kind == 0:
        return read(make_tiff_base(work, rng, w, h, "LZW"))
    if kind == 1:
        return read(make_tiff_base(work, rng, w, h))
    out = os.path.join(work, "out.tif")
    plain = make_tiff_base(work, rng, w, h)
    if kind == 2:
        run("tiffcp", "-B", plain, out)
    elif kind == 3:
        run("tiffcp", "-8", plain, out)
    elif kind == 4:
        run("tiffcp", "-t", plain, out)
    else:
        run("tiffcp", plain, make_tiff_base(work, rng, w // 2, h // 2, "LZW", "second.tif"), out)
    return read(out)


RAW_TAGS = {
    "dng": lambda rng: ["-DNGVersion=1.4.0.0"],
    "nef": lambda rng: ["-Make=NIKON CORPORATION", "-Model=" + rng.choice(["NIKON D750", "NIKON D850", "NIKON Z 6"])],
    "arw": lambda rng: ["-Make=SONY", "-Model=" + rng.choice(["ILCE-7", "ILCE-7M3", "ILCE-6400"])],
    "pef": lambda rng: ["-Make=PENTAX Corporation", "-Model=" + rng.choice(["PENTAX K-5", "PENTAX K-3"])],
    "srw": lambda rng: ["-Make=SAMSUNG", "-Model=" + rng.choice(["NX300", "NX1"])],
    "orf": lambda rng: ["-Make=OLYMPUS IMAGING CORP."],
}


def make_tiff_raw(fmt):
    def make(work, rng, i):
        path = make_tiff_base(work, rng, rng.randint(300, 900), rng.randint(200, 700))
        run("exiftool", "-q", "-overwrite_original", *RAW_TAGS[fmt](rng), path)
        if i % 2 == 0:
            exif_dated(path, rng)
        data = bytearray(read(path))
        if fmt == "orf":
            data[2:4] = b"RO"  # Olympus's own magic
        return bytes(data)
    return make


def make_heic(work, rng, i):
    out = os.path.join(work, "out.heic")
    src = source(work, rng, rng.randint(300, 1000), rng.randint(300, 800))
    if i % 2 == 0:
        jpg = os.path.join(work, "src.jpg")
        run(CONVERT, src, jpg)
        exif_dated(jpg, rng)
        src = jpg
    run("heif-enc", "-q", str(rng.randint(40, 80)), *(["-t", "64"] if i % 3 == 0 else []), "-o", out, src)
    return read(out)


def make_avif(work, rng, i):
    out = os.path.join(work, "out.avif")
    w, h = rng.randint(300, 900), rng.randint(300, 700)
    src = source(work, rng, w, h)
    if i % 2 == 0:
        jpg = os.path.join(work, "src.jpg")
        run(CONVERT, src, jpg)
        exif_dated(jpg, rng)
        src = jpg
    more = [source(work, rng, w, h, "b.png")] if i % 4 == 1 else []
    q = rng.randint(15, 40)
    run("avifenc", "-s", "10", "--min", str(q), "--max", str(q + 8), src, *more, out)
    return read(out)


def make_rw2(work, rng, i):
    """Panasonic's header (II, 0x55) with its width and height tags, Make, one strip of pixels."""
    w, h = rng.randint(300, 800), rng.randint(200, 600)
    pixels = read(make_tiff_base(work, rng, w, h, name="rw2.tif"))[8:]  # tool-made pixel bytes
    make = b"Panasonic\0"
    tags = [(2, 3, 1, w), (3, 3, 1, h), (271, 2, len(make), 600), (273, 4, 1, 4096), (279, 4, 1, len(pixels))]
    b = bytearray(4096)
    b[0:8] = b"II" + struct.pack("<HI", 0x55, 8)
    b[8:10] = struct.pack("<H", len(tags))
    for k, (tag, typ, count, value) in enumerate(tags):
        b[10 + 12 * k:22 + 12 * k] = struct.pack("<HHII", tag, typ, count, value)
    b[600:600 + len(make)] = make
    return bytes(b) + pixels


def make_raf(work, rng, i):
    """The header's three parts: a tool-made JPEG preview and the CFA data after it."""
    jpg = os.path.join(work, "prev.jpg")
    run(CONVERT, source(work, rng, rng.randint(300, 900), rng.randint(200, 600)), "-quality", "90", jpg)
    if i % 2 == 0:
        exif_dated(jpg, rng)
    preview = read(jpg)
    cfa = read(make_tiff_base(work, rng, rng.randint(300, 800), rng.randint(200, 600), name="cfa.tif"))[8:]
    jpeg_offset = 256
    cfa_offset = jpeg_offset + len(preview) + 64
    b = bytearray(b"FUJIFILMCCD-RAW 0201FF383501".ljust(108, b"\0"))
    model = rng.choice([b"X-T3", b"X-T4", b"X100V", b"GFX 50S"])
    b[28:28 + len(model)] = model
    b[60:64] = b"0100"
    b[84:108] = struct.pack(">6I", jpeg_offset, len(preview), 0, 0, cfa_offset, len(cfa))
    b = bytes(b).ljust(jpeg_offset, b"\0") + preview
    return b.ljust(cfa_offset, b"\0") + cfa


def make_x3f(work, rng, i):
    """Header, a PROP and an image section of tool-made bytes, the section directory and its pointer."""
    w, h = rng.randint(300, 800), rng.randint(200, 600)
    image = read(make_tiff_base(work, rng, w, h, name="x3f.tif"))[8:]
    prop = bytes(rng.getrandbits(8) for _ in range(rng.randint(200, 2000)))
    head = bytearray(40)
    head[0:4] = b"FOVb"
    head[4:8] = struct.pack("<HH", 1, rng.choice([2, 3]))
    head[28:40] = struct.pack("<III", w, h, 0)
    at = 40 + len(prop) + len(image)
    directory = b"SECd" + struct.pack("<II", 0x00020000, 2)
    directory += struct.pack("<II", 40, len(prop)) + b"PROP"
    directory += struct.pack("<II", 40 + len(prop), len(image)) + b"IMA2"
    return bytes(head) + prop + image + directory + struct.pack("<I", at)


MAKERS = {"gif": make_gif, "webp": make_webp, "ico": make_ico, "psd": make_psd, "svg": make_svg, "jxl": make_jxl,
          "tif": make_tif, "heic": make_heic, "avif": make_avif, "rw2": make_rw2, "raf": make_raf, "x3f": make_x3f}
for _fmt in RAW_TAGS:
    MAKERS[_fmt] = make_tiff_raw(_fmt)


def make_one(job):
    fmt, i, seed = job
    with tempfile.TemporaryDirectory(prefix="velmora-picture-") as work:
        return fmt, i, MAKERS[fmt](work, random.Random(seed), i)


def make_files(seed):
    rng = random.Random(seed)
    jobs = [(fmt, i, rng.getrandbits(48)) for fmt, n in COUNTS.items() for i in range(n)]
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        files = list(pool.map(make_one, jobs))
    rng.shuffle(files)
    return files


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "picture.formats"), "w") as f:
        f.write(FORMATS + "\n")
    with open(os.path.join(out, "picture.photorec"), "w") as f:
        f.write(PHOTOREC_OPTIONS + "\n")
    # The figures in the header comment do not change the image.
    own = read(os.path.abspath(__file__))
    own = own[:own.index(b"Figures of one run")] + own[own.index(b'"""\nimport'):]
    stamp = hashlib.sha256(own + read(os.path.join(root, "tests", "fixtures", "gen", "carve_layout.py"))).hexdigest()
    stamp_path = os.path.join(out, "picture.stamp")
    image_path = os.path.join(out, "picture.img")
    if os.path.exists(stamp_path) and os.path.exists(image_path) and read(stamp_path).decode().strip() == stamp:
        return 0
    files = make_files(2412)
    image = CarveImage(GIB, sector=SECTOR, cluster=CLUSTER, background="random", seed=24)
    cur = Cursor(image, 1 << 20)
    for fmt, i, data in files:
        fid = "%s%d" % (fmt, i)
        image.place(fid, fmt, data, None, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image.write(image_path, os.path.join(out, "picture.manifest"))
    # A real write leaves zeros after the file's end up to its sector's end.
    with open(image_path, "r+b") as img:
        for p in image.placements:
            offset, length = p.pieces[-1]
            end = offset + length
            if end % SECTOR:
                img.seek(end)
                img.write(bytes(SECTOR - end % SECTOR))
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
