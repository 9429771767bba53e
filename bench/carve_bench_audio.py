#!/usr/bin/python3
"""Makes the carving benchmark's audio image into OUTDIR (once; kept while the stamp fits):
  audio.img   1 GiB of seeded random bytes with about 300 recordings in the chunked and paged audio
              formats (WAV, RF64, AIFF, AIFF-C, Ogg Vorbis, Opus, AMR, MIDI, M4A), contiguous at
              4 KiB clusters, made by sox, ffmpeg, oggenc, opusenc and python3-mido
with its manifest (tests/fixtures/gen/carve_layout.py), the format names of Velmora's request and
photorec's option line."""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fixtures", "gen"))
from carve_layout import CarveImage, Cursor, contiguous, expected_name  # noqa: E402

GIB = 1 << 30
CLUSTER = 4096
FILES_PER_KIND = 43
FORMATS = "wav aiff ogg amr mid m4a"
PHOTOREC_OPTIONS = ("partition_none,options,mode_ext2,fileopt,everything,disable,ogg,enable,riff,enable,"
                    "aif,enable,amr,enable,mid,enable,mov,enable,search")
QUIET = ["-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def noise(path, seconds, rate, channels, rng, extra=()):
    """Pink noise under a tone: recordings that do not compress away."""
    run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", *extra, path, "synth", "%.2f" % seconds,
         "pinknoise", "sine", str(rng.randint(200, 2000)), "vol", "0.3"])


def midi(path, rng, title):
    import mido
    m = mido.MidiFile(type=1, ticks_per_beat=96)
    for t in range(rng.randint(1, 6)):
        track = mido.MidiTrack()
        if t == 0:
            track.append(mido.MetaMessage("track_name", name=title))
        for _ in range(rng.randint(200, 3000)):
            note = rng.randint(30, 90)
            track.append(mido.Message("note_on", note=note, velocity=rng.randint(20, 120), time=rng.randint(0, 60)))
            track.append(mido.Message("note_off", note=note, velocity=0, time=rng.randint(1, 60)))
        m.tracks.append(track)
    m.save(path)


def make_files(work, seed):
    rng = random.Random(seed)
    files = []
    wav = os.path.join(work, "a.wav")

    def add(fid, fmt, path, ext, stem=None):
        files.append((fid, fmt, open(path, "rb").read(), expected_name(ext, stem)))

    for i in range(FILES_PER_KIND):
        title = "Song %d" % i
        tags = ["-metadata", "title=" + title, "-metadata", "artist=Band"]
        # WAV from sox; RF64 and INFO-titled WAV from ffmpeg.
        noise(wav, rng.uniform(2, 9), 44100, 2, rng)
        add("w%d" % i, "wav", wav, "wav")
        out = os.path.join(work, "b.wav")
        run(["ffmpeg", *QUIET, "-i", wav, *tags, "-c:a", "pcm_s16le", *(["-rf64", "always"] if i % 2 else []),
             "-f", "wav", out])
        add("r%d" % i, "wav", out, "wav", "Band - " + title)
        # AIFF and AIFF-C.
        out = os.path.join(work, "c.aiff")
        noise(out, rng.uniform(2, 6), 22050, 2, rng, ["-t", "aiff" if i % 2 else "aifc"])
        add("a%d" % i, "aiff", out, "aif" if i % 2 else "aifc")
        # Ogg Vorbis and Opus, titled.
        noise(wav, rng.uniform(10, 60), 44100, 2, rng)
        out = os.path.join(work, "d.ogg")
        if i % 2:
            run(["oggenc", "-Q", "-q", str(rng.randint(1, 6)), "-t", title, "-a", "Band", "-o", out, wav])
            add("o%d" % i, "ogg", out, "ogg", "Band - " + title)
        else:
            run(["opusenc", "--quiet", "--title", title, "--artist", "Band", wav, out])
            add("o%d" % i, "ogg", out, "opus", "Band - " + title)
        # AMR speech.
        out = os.path.join(work, "e.amr")
        noise(out, rng.uniform(10, 90), 8000, 1, rng, ["-t", "amr-nb", "-C", str(rng.randint(0, 7))])
        add("n%d" % i, "amr", out, "amr")
        # MIDI.
        out = os.path.join(work, "f.mid")
        midi(out, rng, title)
        add("m%d" % i, "mid", out, "mid", title)
        # M4A, titled.
        out = os.path.join(work, "g.m4a")
        run(["ffmpeg", *QUIET, "-i", wav, "-t", "%.1f" % rng.uniform(5, 30), *tags, "-c:a", "aac", "-b:a", "96k",
             *(["-movflags", "+faststart"] if i % 3 == 0 else []), "-f", "ipod", out])
        add("4%d" % i, "m4a", out, "m4a", "Band - " + title)
    rng.shuffle(files)
    return files


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "audio.formats"), "w") as f:
        f.write(FORMATS + "\n")
    with open(os.path.join(out, "audio.photorec"), "w") as f:
        f.write(PHOTOREC_OPTIONS + "\n")
    stamp = hashlib.sha256(open(os.path.abspath(__file__), "rb").read() +
                           open(os.path.join(root, "tests", "fixtures", "gen", "carve_layout.py"), "rb").read()).hexdigest()
    stamp_path = os.path.join(out, "audio.stamp")
    if (os.path.exists(stamp_path) and open(stamp_path).read().strip() == stamp and
            os.path.exists(os.path.join(out, "audio.img"))):
        return 0
    with tempfile.TemporaryDirectory() as work:
        files = make_files(work, 23)
    image = CarveImage(GIB, cluster=CLUSTER, background="random", seed=29)
    cur = Cursor(image, 1 << 20)
    for fid, fmt, data, name in files:
        image.place(fid, fmt, data, name, contiguous(cur, data, random.Random(fid).randint(1, 40)))
    image.write(os.path.join(out, "audio.img"), os.path.join(out, "audio.manifest"))
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
