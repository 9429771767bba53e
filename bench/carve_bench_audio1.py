#!/usr/bin/python3
"""Makes the audio1 family image of the carving benchmark into OUTDIR (once; kept while the stamp
fits): a 1 GiB seeded random image with about 300 MP3, MP2, AAC (ADTS), FLAC and APE files,
contiguous at 4 KiB clusters, with its manifest (tests/fixtures/gen/carve_layout.py), the format
names of Velmora's request (audio1.formats) and photorec's option line (audio1.photorec).
Encoders: lame, twolame, ffmpeg, flac; APE files are laid out as tests/fixtures/gen/audio_ape.py
does, tagged by mutagen.
Figures of runs at a load average of about 36 on 8 cores, 260 files: photorec 860-1040 MiB/s, found
69.2 %, exact 23.1 % (no ADTS, no MP2, FLAC and APE rounded up); Velmora 240-380 MiB/s, found and
exact 100 % in every format."""
import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fixtures", "gen"))
from carve_layout import CarveImage, Cursor, contiguous, expected_name  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
PER_FORMAT = 60
FAMILY = "audio1"
PHOTOREC_OPTIONS = ("partition_none,options,mode_ext2,fileopt,everything,disable,"
                    "mp3,enable,flac,enable,ape,enable,search")
QUIET = ["-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def tone(work, i, rate, channels, seconds, codec="pcm_s16le"):
    path = os.path.join(work, "t%d.wav" % i)
    freq = 220 + 37 * (i % 20)
    subprocess.run(["ffmpeg", *QUIET, "-f", "lavfi", "-i", "sine=frequency=%d:duration=%d:sample_rate=%d"
                    % (freq, seconds, rate), "-f", "lavfi", "-i", "anoisesrc=duration=%d:sample_rate=%d:amplitude=0.1:seed=%d"
                    % (seconds, rate, i), "-filter_complex", "amix=inputs=2", "-ac", str(channels), "-c:a", codec,
                    "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact", path], check=True)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def ape_file(rng, frames, title):
    frame_sizes = [rng.randrange(40000, 90000) & ~3 for _ in range(frames)]
    seek_bytes = 4 * frames
    frame_data = sum(frame_sizes)
    descriptor = b"MAC " + struct.pack("<HHIIIIIII", 3990, 0, 52, 24, seek_bytes, 0, frame_data, 0, 0) + bytes(16)
    header = struct.pack("<HHIIIHHI", 2000, 0, 73728, 20000, frames, 16, 2, 44100)
    at = len(descriptor) + len(header) + seek_bytes
    seek = b""
    for size in frame_sizes:
        seek += struct.pack("<I", at)
        at += size
    data = descriptor + header + seek + rng.randbytes(frame_data)
    if title:
        # APEv2 with header and footer: Artist and Title items.
        items = b""
        for key, value in ((b"Artist", b"Band %d" % title), (b"Title", b"Song %d" % title)):
            items += struct.pack("<II", len(value), 0) + key + b"\0" + value
        size = len(items) + 32
        def frame(flags):
            return b"APETAGEX" + struct.pack("<IIII", 2000, size, 2, flags) + bytes(8)
        data += frame(0xA0000000) + items + frame(0x80000000)
    return data


def make_files(work, seed):
    rng = random.Random(seed)
    files = []
    for i in range(PER_FORMAT):
        seconds = 20 + rng.randint(0, 40)
        wav44 = tone(work, i, 44100, 2, seconds)
        tagged = i % 2 == 0
        stem = "Band %d - Song %d" % (i, i) if tagged else None

        mp3 = os.path.join(work, "a.mp3")
        args = ["lame", "--quiet"]
        args += ["-V%d" % (i % 6)] if i % 3 == 0 else ["-b", str(rng.choice([96, 128, 160, 192])), "-t"]
        if tagged:
            args += ["--add-id3v2", "--tt", "Song %d" % i, "--ta", "Band %d" % i]
        subprocess.run(args + [wav44, mp3], check=True)
        files.append(("m%d" % i, "mp3", read(mp3), expected_name("mp3", stem)))

        if i % 3 == 1:
            mp2 = os.path.join(work, "a.mp2")
            subprocess.run(["twolame", "--quiet", "-b", "192", wav44, mp2], check=True)
            files.append(("l%d" % i, "mp2", read(mp2), expected_name("mp2")))

        aac = os.path.join(work, "a.aac")
        meta = ["-write_id3v2", "1", "-metadata", "artist=Band %d" % i, "-metadata", "title=Song %d" % i] if tagged else []
        subprocess.run(["ffmpeg", *QUIET, "-i", wav44, "-c:a", "aac", "-b:a", "%dk" % rng.choice([96, 128, 160]), *meta,
                        "-f", "adts", aac], check=True)
        files.append(("a%d" % i, "aac", read(aac), expected_name("aac", stem)))

        flac = os.path.join(work, "a.flac")
        fargs = ["flac", "--silent", "--force", "-%d" % (i % 9)]
        if tagged:
            fargs += ["-T", "TITLE=Song %d" % i, "-T", "ARTIST=Band %d" % i]
        if i % 4 == 3:
            pipe = subprocess.run(["ffmpeg", *QUIET, "-i", tone(work, 1000 + i, 22050, 2, seconds // 2), "-c:a", "flac",
                                   "-f", "flac", "pipe:1"], check=True, capture_output=True)
            files.append(("f%d" % i, "flac", pipe.stdout, expected_name("flac")))
        else:
            subprocess.run(fargs + ["-o", flac, wav44], check=True)
            files.append(("f%d" % i, "flac", read(flac), expected_name("flac", stem)))

        files.append(("e%d" % i, "ape", ape_file(rng, 4 + rng.randint(0, 20), i if tagged else None),
                      expected_name("ape", stem)))
    rng.shuffle(files)
    return files


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = hashlib.sha256(read(os.path.abspath(__file__)) +
                           read(os.path.join(root, "tests", "fixtures", "gen", "carve_layout.py"))).hexdigest()
    with open(os.path.join(out, FAMILY + ".formats"), "w") as f:
        f.write("mp3 aac flac ape\n")
    with open(os.path.join(out, FAMILY + ".photorec"), "w") as f:
        f.write(PHOTOREC_OPTIONS + "\n")
    stamp_path = os.path.join(out, FAMILY + ".stamp")
    if os.path.exists(stamp_path) and read(stamp_path).decode().strip() == stamp:
        return 0
    with tempfile.TemporaryDirectory() as work:
        files = make_files(work, 31)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=41)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image.write(os.path.join(out, FAMILY + ".img"), os.path.join(out, FAMILY + ".manifest"))
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
