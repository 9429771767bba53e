#!/usr/bin/python3
"""Compares the files two builds' carving passes find on the same images, so that a change to how
carving judges files shows every file it judged otherwise: the previous build (A) and the new one
(B), each a carve_bench binary, carve each image alone in turn, A then B, with every carved entry
written out (VELMORA_BENCH_ENTRIES; the pass is deterministic, so one run each). Per image it prints
the entries of each and, by format (the extension of the entry's name), every difference: an entry
whole and sound in A (kind 0) that B misses, gives another size or no longer calls sound; entries new
in B; entries gone; other entries whose size, kind or name changed. Where the image's manifest (or
the cut family's .cuts) places a file at the entry's offset, the line names it. It is a report: the
exit code is 0 whatever the differences (2 when it could not run).

Usage (Debian's Python, standard library only):
  /usr/bin/python3 bench/carve_compare.py OLD/build/release/bench/carve_bench \\
      NEW/build/release/bench/carve_bench [ITEM...] [--images DIR] [--fixtures DIR] [--runs DIR]
ITEM is a carve_bench family (contig frag disk cut archive audio audio1 video picture document
database exe mixed fragmix fragbig zipcraft), an image path ending in .img with its manifest (and
.formats) beside it, or "fixtures"; none: every family, then the fixtures.
- Family images are made once into --images (default /var/tmp/carve-compare/images) by this
  checkout's bench/carve_bench_<family>.py, never by the binaries, so both carve the same bytes.
  Families whose name begins with "frag" are carved with repair, as carve_bench carves them.
- "fixtures": from the test fixture folder (--fixtures; default $VELMORA_FIXTURES, else build/fixtures
  of the checkout B was built from, else of this one; tests/fixtures/make_all.sh makes it) every
  file that the carving and format tests carve, laid whole into seeded random bytes, a few files per
  image with random bytes between them, each on a 4 KiB cluster (files up to 24 MiB) and then once
  more at offsets on 512-byte sectors off the 4 KiB grid (files up to 2 MiB), carved with the
  cluster told as 512; each image's manifest lists its files. The fixture folder's own carving
  images (carve/*.img, carve_geometry/*.img) are carved as they are, with repair where their
  manifest has a file in pieces.
- Each run's entries and output go to --runs (default /var/tmp/carve-compare/runs), under the
  digest of the binary: a binary carving an unchanged image with the same settings again reuses
  its entries (--again runs every pass anew), so the previous build's side costs one run only.
carve_bench carves an image named by its path, with a family's settings, only as the child of its
peak-memory measure (VELMORA_BENCH_PEAK_RUN=1, 2 with repair), which every build has; with
VELMORA_BENCH_PASS_ONLY it stops after the pass. Builds older than VELMORA_BENCH_CLUSTER find the
cluster themselves: the cluster each pass used is printed beside its entries.
"""
import argparse
import bisect
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "gen"))
from carve_layout import CarveImage  # noqa: E402

FAMILIES = ["contig", "frag", "disk", "cut", "archive", "audio", "audio1", "video", "picture", "document", "database",
            "exe", "mixed", "fragmix", "fragbig", "zipcraft"]
MIB = 1 << 20
SECTOR = 512
CLUSTER = 4096

# Fixture folders whose files no carving test carves: volumes of file systems and partition tables,
# the deflate corpus (no header), the preview pane's pictures, the tests' own screenshots, and the
# virtual-disk reader's chains of large disks, of which only the disks the format tests carve are
# taken. carve/ and carve_geometry/ hold carving images with manifests, carved as they are; of
# carve/ the samples are taken. Any other folder is taken whole, so a new generator's files join.
NOT_FIXTURE_FOLDERS = {"carve", "carve_geometry", "deflate", "detect", "ext", "files_scan", "gate", "part", "preview",
                       "repair", "runthrough", "ui-screens", "vdisk", "vdisk_diff"}
FIXTURE_EXTRA = ["carve/samples"]
FIXTURE_DISKS = ["vdisk/q_vpc_dynamic.vhd", "vdisk/q_vhdx_dynamic_2m.vhdx", "vdisk_diff/base.vhd",
                 "vdisk_diff/child.vhd", "vdisk_diff/abs_posix.vhd", "vdisk_diff/byname.vhd", "vdisk_diff/base.vhdx",
                 "vdisk_diff/child.vhdx", "vdisk_diff/4k_child.vhdx"]
# The generators' expectations and markers beside the files; memo files (.dbt, .fpt) have no header
# of their own. Text files are carved files only among the text fixtures.
NOT_CARVED = {"manifest", "stamp", "expect", "name", "sha256", "raw", "img", "log", "out", "inner", "places", "dbt",
              "fpt"}
TEXT_FOLDER = "doc/text/"
# Modules off unless a scan names them: their files get images of their own that name the module.
OFF_BY_DEFAULT = {"dbf": "dbf"}
FIXTURE_SEED = 72
FIXTURE_LAYOUT = "1"  # bump when the fixture images' layout changes
SET_4K = ("fx4k", CLUSTER, 24 * MIB)   # name, alignment, largest file
SET_512 = ("fx512", SECTOR, 2 * MIB)
FILES_PER_IMAGE = 8
MARGIN = 256 << 10  # random bytes before the first file and after the last
BYTES_PER_IMAGE = 32 * MIB


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def say(text=""):
    print(text, flush=True)


class Image:
    """One image to carve: its path, a label for the report and how to carve it."""

    def __init__(self, path, label, repair, cluster=0):
        self.path = os.path.abspath(path)
        self.label = label
        self.repair = repair
        self.cluster = cluster  # told to the pass; 0: the pass finds it


def manifest_path(image_path):
    return os.path.splitext(image_path)[0] + ".manifest"


def read_manifest(image_path):
    """[(id, format, size, [(offset, length)])] of the manifest beside the image ([] without one)."""
    files = []
    try:
        with open(manifest_path(image_path)) as f:
            for line in f:
                field = line.rstrip("\n").split("\t")
                if field[0] in ("file", "live") and len(field) == 7:
                    pieces = [tuple(int(x) for x in p.split("+")) for p in field[6].split(",")]
                    files.append((field[1], field[2], int(field[4]), pieces))
    except OSError:
        pass
    return files


# ---------------------------------------------------------------------------------------------
# Images of the families and of the fixtures


def make_family(family, images):
    script = os.path.join(ROOT, "bench", "carve_bench_%s.py" % ("image" if family in ("contig", "frag") else family))
    if not os.path.exists(script):
        say("carve_compare: no family %s (%s)" % (family, script))
        return None
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/python3", script, images], capture_output=True, text=True)
    if r.returncode != 0:
        say("carve_compare: making the %s image failed (%s):\n%s" % (family, script, (r.stdout + r.stderr)[-3000:]))
        return None
    took = time.monotonic() - start
    if took > 5:
        say("(the %s image made in %.0f s)" % (family, took))
    if family == "zipcraft":
        return zipcraft_images(images)
    return [Image(os.path.join(images, family + ".img"), family, family.startswith("frag"))]


def zipcraft_images(images):
    """carve_bench carves the crafted archives with the ZIP module alone and no manifest: one is
    written for each, listing the whole archives (1 MiB into the image)."""
    whole = {}
    for listing, columns in (("zipcraft.sizes", (0, 1)), ("zipcraft.cuts", (0, 4))):
        try:
            with open(os.path.join(images, listing)) as f:
                for line in f:
                    field = line.split()
                    if len(field) > columns[1]:
                        name = field[columns[0]]
                        if listing == "zipcraft.cuts":
                            name = "whole-" + name
                        whole["zipcraft-%s.img" % name] = int(field[columns[1]])
        except OSError:
            pass
    out = []
    for name in sorted(n for n in os.listdir(images) if n.startswith("zipcraft-") and n.endswith(".img")):
        path = os.path.join(images, name)
        size = os.path.getsize(path)
        lines = ["image\t%s\t%d\t%d\t%d" % (name, size, SECTOR, CLUSTER)]
        if name in whole:
            with open(path, "rb") as f:
                f.seek(MIB)
                digest = hashlib.sha256(f.read(whole[name])).hexdigest()
            lines.append("file\tarchive\tzip\t%s\t%d\t-\t%d+%d" % (digest, whole[name], MIB, whole[name]))
        with open(manifest_path(path), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.splitext(path)[0] + ".formats", "w") as f:
            f.write("zip\n")
        out.append(Image(path, name[:-4], False))
    return out


def fixture_files(fixtures):
    """(relative path, size) of every fixture file the carving tests carve, in path order."""
    found = []
    folders = sorted(n for n in os.listdir(fixtures) if os.path.isdir(os.path.join(fixtures, n)))
    for folder in [f for f in folders if f not in NOT_FIXTURE_FOLDERS] + FIXTURE_EXTRA:
        top = os.path.join(fixtures, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                rel = os.path.relpath(os.path.join(dirpath, name), fixtures)
                if name.startswith(".") or "." not in name:
                    continue
                ext = name.rsplit(".", 1)[1].lower()
                if ext in NOT_CARVED or (ext == "txt" and not rel.startswith(TEXT_FOLDER)):
                    continue
                found.append(rel)
    found += [d for d in FIXTURE_DISKS if os.path.isfile(os.path.join(fixtures, d))]
    return [(rel, os.path.getsize(os.path.join(fixtures, rel))) for rel in sorted(found)]


def fixture_images(fixtures, images):
    """Makes the fixture images (once; again when a fixture file or this layout changes) and
    returns them with the fixture folder's own carving images."""
    if not os.path.isdir(fixtures):
        say("carve_compare: no fixture folder %s (tests/fixtures/make_all.sh makes it)" % fixtures)
        return []
    # Not "fixtures": the document family makes the fixtures it copies there.
    out_dir = os.path.join(images, "fixture-images")
    os.makedirs(out_dir, exist_ok=True)
    files = fixture_files(fixtures)
    stamp = hashlib.sha256(FIXTURE_LAYOUT.encode())
    for rel, size in files:
        st = os.stat(os.path.join(fixtures, rel))
        stamp.update(("%s\t%d\t%d\n" % (rel, size, st.st_mtime_ns)).encode())
    stamp = stamp.hexdigest()
    stamp_path = os.path.join(out_dir, "fixtures.stamp")
    made = os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp
    if not made:
        start = time.monotonic()
        for name in os.listdir(out_dir):
            if name.startswith((SET_4K[0], SET_512[0], "fixtures.")):
                os.remove(os.path.join(out_dir, name))
        kinds = {}
        for rel, _ in files:
            ext = rel.rsplit(".", 1)[1].lower()
            kinds[ext] = kinds.get(ext, 0) + 1
        lines = ["(fixtures: %d files of %s: %s)" % (len(files), fixtures, " ".join(
            "%s %d" % (ext, kinds[ext]) for ext in sorted(kinds)))]
        for name, align, largest in (SET_4K, SET_512):
            laid = lay_fixture_set(fixtures, out_dir, files, name, align, largest)
            lines.append("(%s: %d files up to %d MiB in %d images of %.0f MiB in all)" % (
                name, sum(laid.values()), largest // MIB, len(laid), sum(
                    os.path.getsize(os.path.join(out_dir, n + ".img")) for n in laid) / MIB))
        lines += ["(left out, larger than %d MiB: %s, %d bytes)" % (SET_4K[2] // MIB, rel, size)
                  for rel, size in files if size > SET_4K[2]]
        with open(os.path.join(out_dir, "fixtures.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(stamp_path, "w") as f:
            f.write(stamp + "\n")
        say("(the fixture images made in %.0f s)" % (time.monotonic() - start))
    result = []
    for name in sorted(n for n in os.listdir(out_dir) if n.endswith(".img")):
        told = SECTOR if name.startswith(SET_512[0] + "-") else 0
        result.append(Image(os.path.join(out_dir, name), "fixtures/" + name[:-4], False, told))
    with open(os.path.join(out_dir, "fixtures.txt")) as f:
        say(f.read().rstrip())
    for folder in ("carve", "carve_geometry"):
        top = os.path.join(fixtures, folder)
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            path = os.path.join(top, name)
            if name.endswith(".img") and os.path.exists(manifest_path(path)):
                in_pieces = any(len(pieces) > 1 for _, _, _, pieces in read_manifest(path))
                result.append(Image(path, "%s/%s" % (folder, name[:-4]), in_pieces))
    return result


def lay_fixture_set(fixtures, out_dir, files, set_name, align, largest):
    """Lays the files of up to `largest` bytes, shuffled, a few per image: each after 1 to 16
    sectors or clusters of random bytes, on the 4 KiB grid (align 4096) or on a sector off it
    (align 512); the last sector of each file is zero-filled past its end, as a write leaves it."""
    rng = random.Random("%s-%d" % (set_name, FIXTURE_SEED))
    chosen = [(rel, size) for rel, size in files if 0 < size <= largest]
    laid = {}  # image name: files in it
    groups = {}
    for rel, size in chosen:
        ext = rel.rsplit(".", 1)[1].lower()
        groups.setdefault(OFF_BY_DEFAULT.get(ext, "*"), []).append((rel, size))
    number = 0
    for formats in sorted(groups):
        members = groups[formats]
        rng.shuffle(members)
        batch = []
        for item in members + [None]:
            rel, size = item or (None, 0)
            full = rel is None or len(batch) == FILES_PER_IMAGE or (
                batch and sum(s for _, s in batch) + size > BYTES_PER_IMAGE)
            if full and batch:
                name = "%s-%02d" % (set_name, number)
                write_fixture_image(fixtures, out_dir, name, batch, align, formats, rng)
                laid[name] = len(batch)
                number += 1
                batch = []
            if rel is not None:
                batch.append((rel, size))
    return laid


def write_fixture_image(fixtures, out_dir, name, batch, align, formats, rng):
    cluster = CLUSTER if align == CLUSTER else SECTOR
    room = MARGIN + sum(length + 17 * CLUSTER for _, length in batch) + MARGIN  # past the largest gaps
    image = CarveImage(room, sector=SECTOR, cluster=cluster, background="random", seed=rng.randint(1, 1 << 30))
    at = MARGIN
    for rel, length in batch:
        if align == CLUSTER:
            at = (at + CLUSTER - 1) // CLUSTER * CLUSTER + rng.randint(1, 16) * CLUSTER
        else:
            # A sector off the 4 KiB grid, past 1 to 16 sectors of random bytes.
            at += rng.randint(1, 16) * SECTOR
            at = (at + CLUSTER - 1) // CLUSTER * CLUSTER + rng.randint(1, CLUSTER // SECTOR - 1) * SECTOR
        with open(os.path.join(fixtures, rel), "rb") as f:
            data = f.read()
        ext = rel.rsplit(".", 1)[1].lower()
        image.place(rel, ext, data, "-", [(at, length)])
        at += (length + SECTOR - 1) // SECTOR * SECTOR
    image.size = (at + MARGIN + MARGIN - 1) // MARGIN * MARGIN
    path = os.path.join(out_dir, name + ".img")
    image.write(path, manifest_path(path))
    with open(path, "r+b") as f:
        for p in image.placements:
            offset, length = p.pieces[-1]
            tail = -(offset + length) % SECTOR
            if tail:
                f.seek(offset + length)
                f.write(bytes(tail))
    with open(os.path.join(out_dir, name + ".formats"), "w") as f:
        f.write(formats + "\n")


# ---------------------------------------------------------------------------------------------
# Carving


PASS_LINE = re.compile(r"pass alone ([\d.]+) s \(processor ([\d.]+) s.*?cluster (\d+)")


class Binary:
    def __init__(self, path, runs):
        self.path = os.path.abspath(path)
        self.digest = sha256_file(self.path)[:16]
        self.folder = os.path.join(runs, self.digest)
        os.makedirs(self.folder, exist_ok=True)

    def checkout(self):
        """The source tree the binary was built from, where its build folder says (else None)."""
        build = os.path.dirname(self.path)
        while build != "/" and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            build = os.path.dirname(build)
        try:
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                return next(line.split("=", 1)[1].strip() for line in f if line.startswith("CMAKE_HOME_DIRECTORY:"))
        except (OSError, StopIteration):
            return None

    def describe(self):
        """The binary with the source tree and commit it was built from."""
        text = self.path
        home = self.checkout()
        if home:
            head = subprocess.run(["git", "-C", home, "log", "-1", "--format=%h %cd", "--date=iso"],
                                  capture_output=True, text=True).stdout.strip()
            dirty = subprocess.run(["git", "-C", home, "status", "--porcelain", "--untracked-files=no"],
                                   capture_output=True, text=True).stdout.strip()
            text += " (%s at %s%s)" % (home, head, ", with changes not committed" if dirty else "")
        st = os.stat(self.path)
        return text + ", built %s, digest %s" % (time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime)),
                                                 self.digest)


def settings_of(image):
    """What decides an image's entries besides the binary."""
    st = os.stat(image.path)
    formats = os.path.splitext(image.path)[0] + ".formats"
    listed = open(formats).read().strip() if os.path.exists(formats) else ""
    return "%s|%d|%d|formats=%s|repair=%d|cluster=%d" % (image.path, st.st_size, st.st_mtime_ns, listed,
                                                          image.repair, image.cluster)


def carve(binary, image, images_dir, again):
    """Runs the binary's pass on the image; returns (entries, facts) or (None, reason)."""
    settings = settings_of(image)
    base = os.path.join(binary.folder, "%s-%s" % (re.sub(r"[^A-Za-z0-9_.-]", "_", image.label),
                                                   hashlib.sha256(settings.encode()).hexdigest()[:10]))
    entries_path, facts_path = base + ".entries", base + ".json"
    if not again and os.path.exists(entries_path) and os.path.exists(facts_path):
        with open(facts_path) as f:
            facts = json.load(f)
        if facts.get("settings") == settings:
            facts["kept"] = True
            return read_entries(entries_path), facts
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_BENCH_")}
    env.update(VELMORA_BENCH_DIR=images_dir, VELMORA_BENCH_PASS_ONLY="1", VELMORA_BENCH_ENTRIES=entries_path + ".tmp",
               VELMORA_BENCH_PEAK_RUN="2" if image.repair else "1")
    if image.cluster:
        env["VELMORA_BENCH_CLUSTER"] = str(image.cluster)
    if os.path.exists(entries_path + ".tmp"):
        os.remove(entries_path + ".tmp")
    start = time.monotonic()
    r = subprocess.run([binary.path, image.path], env=env, capture_output=True, text=True)
    wall = time.monotonic() - start
    with open(base + ".log", "w") as f:
        f.write("exit %d after %.1f s\n%s%s" % (r.returncode, wall, r.stdout, r.stderr))
    m = PASS_LINE.search(r.stdout)
    if m is None or not os.path.exists(entries_path + ".tmp"):
        return None, "the pass did not run (exit %d): %s" % (r.returncode, (r.stdout + r.stderr).strip()[-400:])
    os.replace(entries_path + ".tmp", entries_path)
    facts = {"settings": settings, "pass": float(m.group(1)), "processor": float(m.group(2)),
             "cluster": int(m.group(3)), "wall": wall}
    with open(facts_path, "w") as f:
        json.dump(facts, f)
    facts["kept"] = False
    return read_entries(entries_path), facts


def read_entries(path):
    """{key: (size, kind, name)}; a key met again (never seen so far) gets '#n' after it."""
    out = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            field = line.rstrip("\n").split(" ", 3)
            if len(field) < 3:
                continue
            key = int(field[0])
            slot, n = key, 1
            while slot in out:
                n += 1
                slot = (key, n)
            out[slot] = (int(field[1]), int(field[2]), field[3] if len(field) > 3 else "")
    return out


# ---------------------------------------------------------------------------------------------
# The comparison


def format_of(name):
    base = name.rsplit("/", 1)[-1]
    return base.rsplit(".", 1)[1].lower() if "." in base else "(none)"


def offset_of(slot):
    return slot if isinstance(slot, int) else slot[0]


class Places:
    """What the manifest (and a cut family's .cuts) put at an offset."""

    def __init__(self, image_path):
        self.first = {}
        self.size = {}  # of the manifest's file beginning at an offset
        self.pieces = []
        for fid, fmt, size, pieces in read_manifest(image_path):
            self.size[pieces[0][0]] = size
            self.first[pieces[0][0]] = "manifest %s (%s, %d bytes%s)" % (
                fid, fmt, size, ", %d pieces" % len(pieces) if len(pieces) > 1 else "")
            done = 0
            for offset, length in pieces:
                self.pieces.append((offset, offset + length, fid, done))
                done += length
        self.pieces.sort()
        self.starts = [p[0] for p in self.pieces]
        cuts = os.path.splitext(image_path)[0] + ".cuts"
        if os.path.exists(cuts):
            with open(cuts) as f:
                for line in f:
                    field = line.rstrip("\n").split("\t")
                    if len(field) >= 5:
                        self.first.setdefault(int(field[0]), "cut %s (whole %s bytes, %s kept, then %s)" % (
                            field[1], field[2], field[3], field[4]))

    def at(self, offset):
        if offset in self.first:
            return self.first[offset]
        i = bisect.bisect_right(self.starts, offset) - 1
        if i >= 0 and offset < self.pieces[i][1]:
            start, _, fid, done = self.pieces[i]
            return "inside %s at +%d" % (fid, done + offset - start)
        return ""


def describe(entry):
    size, kind, name = entry
    return "%d bytes kind %d" % (size, kind)


def compare(a, b):
    """{category: [(format, slot, entry, line)]} of the differences between A's and B's entries; the entry
    is A's (B's where new)."""
    diff = {"lost": [], "new": [], "gone": [], "changed": []}
    for slot in sorted(set(a) | set(b), key=lambda s: (offset_of(s), str(s))):
        ea, eb = a.get(slot), b.get(slot)
        if ea == eb:
            continue
        if ea is not None and ea[1] == 0 and (eb is None or eb[0] != ea[0] or eb[1] != 0):
            now = "missing in B" if eb is None else "B " + describe(eb) + rename(ea, eb)
            diff["lost"].append((format_of(ea[2]), slot, ea, "A %s -> %s  (%s)" % (describe(ea), now, ea[2])))
        elif ea is None:
            diff["new"].append((format_of(eb[2]), slot, eb, "B %s  (%s)" % (describe(eb), eb[2])))
        elif eb is None:
            diff["gone"].append((format_of(ea[2]), slot, ea, "A %s  (%s)" % (describe(ea), ea[2])))
        else:
            diff["changed"].append((format_of(ea[2]), slot, ea, "A %s -> B %s%s  (%s)" % (
                describe(ea), describe(eb), rename(ea, eb), ea[2])))
    return diff


def rename(ea, eb):
    return ", named %s" % eb[2] if eb[2] != ea[2] else ""


TITLES = {"lost": "whole and sound in A, not in B", "new": "new in B", "gone": "gone in B (not sound in A)",
          "changed": "changed (not sound in A, or only renamed)"}


def report(image, a, fa, b, fb):
    size = os.path.getsize(image.path)
    listed = read_manifest(image.path)
    say("== %s  (%s, %.0f MiB, %d files in its manifest, %s repair, cluster %s)" % (
        image.label, image.path, size / MIB, len(listed), "with" if image.repair else "without",
        "told %d" % image.cluster if image.cluster else "found"))

    def side(name, entries, facts):
        return "%s %d entries, cluster %d, pass %.1f s (processor %.1f s)%s" % (
            name, len(entries), facts["cluster"], facts["pass"], facts["processor"],
            ", kept from an earlier run" if facts.get("kept") else "")

    say("   " + side("A", a, fa) + "; " + side("B", b, fb))
    if fa["cluster"] != fb["cluster"]:
        say("   the passes used other clusters: A %d, B %d" % (fa["cluster"], fb["cluster"]))
    diff = compare(a, b)
    counts = {k: len(v) for k, v in diff.items()}
    if not any(counts.values()):
        say("   no differences")
        return counts, 0, []
    say("   " + ", ".join("%s %d" % (TITLES[k].split(" (")[0], counts[k]) for k in diff))
    places = Places(image.path)
    lost_lines = []
    for category, rows in diff.items():
        if not rows:
            continue
        say("   %s: %d" % (TITLES[category], len(rows)))
        by_format = {}
        for fmt, slot, entry, line in rows:
            by_format.setdefault(fmt, []).append((slot, entry, line))
        for fmt in sorted(by_format):
            say("     %s (%d)" % (fmt, len(by_format[fmt])))
            for slot, entry, line in by_format[fmt]:
                offset = offset_of(slot)
                where = places.at(offset)
                # The entry is the very file the manifest put there (a contiguous file: its bytes too).
                exact = places.size.get(offset) == entry[0]
                if exact:
                    where += ", %s its size" % ("B has" if category == "new" else "A had")
                text = "0x%X (%d)%s: %s%s" % (offset, offset, "" if isinstance(slot, int) else " #%d" % slot[1],
                                              line, "  [%s]" % where if where else "")
                say("       " + text)
                if category == "lost":
                    lost_lines.append((exact, "%s %s %s" % (image.label, fmt, text)))
    return counts, sum(1 for exact, _ in lost_lines if exact), lost_lines


def main():
    parser = argparse.ArgumentParser(description="Compares the entries two carve_bench builds give on the same images.")
    parser.add_argument("a", help="the previous build's carve_bench")
    parser.add_argument("b", help="the new build's carve_bench")
    parser.add_argument("items", nargs="*", help="families, .img images or 'fixtures' (none: all)")
    parser.add_argument("--images", default="/var/tmp/carve-compare/images")
    parser.add_argument("--fixtures", default=os.environ.get("VELMORA_FIXTURES"))
    parser.add_argument("--runs", default="/var/tmp/carve-compare/runs")
    parser.add_argument("--again", action="store_true", help="run every pass anew")
    args = parser.parse_args()
    for path in (args.a, args.b):
        if not os.access(path, os.X_OK):
            say("carve_compare: %s is not a program" % path)
            return 2
    items = args.items or FAMILIES + ["fixtures"]
    images_dir = os.path.abspath(args.images)
    os.makedirs(images_dir, exist_ok=True)
    a, b = Binary(args.a, args.runs), Binary(args.b, args.runs)
    if not args.fixtures:
        # The fixtures of the new build's checkout (scripts/test makes them in its build folder).
        homes = [h for h in (b.checkout(), ROOT) if h]
        folders = [os.path.join(h, "build", "fixtures") for h in homes]
        args.fixtures = next((f for f in folders if os.path.isdir(f)), folders[0])
    started = time.monotonic()
    say("A: " + a.describe())
    say("B: " + b.describe())
    say("images %s, runs %s, started %s" % (images_dir, os.path.abspath(args.runs), time.strftime("%Y-%m-%d %H:%M")))
    say()
    summary, lost_all = [], []
    for item in items:
        if item.endswith(".img"):
            path = os.path.abspath(item)
            in_pieces = any(len(p) > 1 for _, _, _, p in read_manifest(path))
            images = [Image(path, os.path.basename(path)[:-4], in_pieces)]
        elif item == "fixtures":
            images = fixture_images(os.path.abspath(args.fixtures), images_dir)
        else:
            images = make_family(item, images_dir) or []
        for image in images:
            results = []
            for binary in (a, b):
                entries, facts = carve(binary, image, images_dir, args.again)
                if entries is None:
                    say("== %s: %s: %s" % (image.label, "A" if binary is a else "B", facts))
                    break
                results.append((entries, facts))
            if len(results) < 2:
                summary.append((image.label, None))
                continue
            (ea, fa), (eb, fb) = results
            counts, exact, lost = report(image, ea, fa, eb, fb)
            summary.append((image.label, (len(ea), len(eb), counts, exact, fa, fb)))
            lost_all += lost
            say()
    say("== summary: entries of A and B; whole and sound in A and not in B (lost), of those where A had the size of"
        " the manifest's file at its offset (A=file); new in B, gone, changed; the passes' seconds")
    say("%-28s %7s %7s %6s %6s %6s %6s %7s %9s %9s" % ("image", "A", "B", "lost", "A=file", "new", "gone", "changed",
                                                       "A s", "B s"))
    for label, row in summary:
        if row is None:
            say("%-28s (not carved)" % label)
            continue
        na, nb, c, exact, fa, fb = row
        say("%-28s %7d %7d %6d %6d %6d %6d %7d %9.1f %9.1f" % (label, na, nb, c["lost"], exact, c["new"], c["gone"],
                                                               c["changed"], fa["pass"], fb["pass"]))
    say()
    for exact, title in ((True, "where A had the size of the manifest's file there"),
                         (False, "elsewhere (a cut file, inside a file, or no manifest)")):
        lines = [line for e, line in lost_all if e == exact]
        say("whole and sound in A, not in B, %s: %d" % (title, len(lines)))
        for line in lines:
            say("  " + line)
    say()
    say("took %.0f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
