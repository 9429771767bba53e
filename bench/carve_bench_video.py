#!/usr/bin/python3
"""The carving benchmark's video family, into OUTDIR (once; kept while the stamp fits):
  video.img        1 GiB of seeded random bytes holding 323 clips of the nine container families
                   (about 400 MiB: MP4/MOV, AVI, Matroska/WebM, MPEG-PS/ES, MPEG-TS, FLV, ASF,
                   MXF, RealMedia), made by ffmpeg from noisy test pictures, some written to a
                   pipe as a live capture is; each on a 4 KiB cluster after 1 to 40 free clusters
  video.manifest   where each clip lies (tests/fixtures/gen/carve_layout.py)
  video.formats    the carving request's format names
  video.photorec   photorec's /cmd options for the same families
A written sector ends in zeros after a clip's last byte, as on a real volume."""
import os
import random
import subprocess
import sys
import tempfile

from carve_family_common import is_made, stamp_of, write_family

CLIPS_PER_VARIANT = 17
FAMILY = "video"
FORMATS = "mp4 avi mkv mpg ts flv asf mxf rm"
PHOTOREC = ("partition_none,options,mode_ext2,fileopt,everything,disable,mov,enable,riff,enable,asf,enable,"
            "mkv,enable,mpg,enable,ts,enable,flv,enable,mxf,enable,rm,enable,search")

MPEG4_AAC = ["-c:v", "mpeg4", "-c:a", "aac", "-b:a", "64k"]
H264_AAC = ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "64k"]

# (Velmora's module, extension, ffmpeg output arguments, written to a pipe, frame rate)
VARIANTS = [
    ("mp4", "mp4", MPEG4_AAC + ["-f", "mp4"], False, 10),
    ("mp4", "mp4", MPEG4_AAC + ["-movflags", "+faststart", "-f", "mp4"], False, 10),
    ("mp4", "mp4", H264_AAC + ["-movflags", "frag_keyframe+empty_moov", "-f", "mp4"], False, 10),
    ("mp4", "mov", MPEG4_AAC + ["-f", "mov"], False, 10),
    ("avi", "avi", MPEG4_AAC + ["-f", "avi"], False, 10),
    ("avi", "avi", MPEG4_AAC + ["-f", "avi"], True, 10),
    ("mkv", "mkv", H264_AAC + ["-f", "matroska"], False, 10),
    ("mkv", "webm", ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libvorbis",
                     "-f", "webm"], False, 10),
    ("mkv", "mkv", H264_AAC + ["-f", "matroska"], True, 10),
    ("mpg", "mpg", ["-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"], False, 25),
    ("mpg", "vob", ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"], False, 25),
    ("mpg", "m2v", ["-an", "-c:v", "mpeg2video", "-f", "mpeg2video"], False, 25),
    ("ts", "ts", ["-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"], False, 25),
    ("flv", "flv", H264_AAC + ["-f", "flv"], False, 10),
    ("flv", "flv", H264_AAC + ["-f", "flv"], True, 10),
    ("asf", "wmv", ["-c:v", "wmv2", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf"], False, 10),
    ("asf", "wmv", ["-c:v", "wmv2", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf"], True, 10),
    ("mxf", "mxf", ["-c:v", "mpeg2video", "-c:a", "pcm_s16le", "-ar", "48000", "-f", "mxf"], False, 25),
    ("rm", "rm", ["-c:v", "rv20", "-c:a", "ac3", "-ar", "48000", "-f", "rm"], False, 25),
]


def clip(work, index, variant, rng):
    """One clip of 2 to 4 seconds whose noise keeps it near its bit rate (about 0.5 to 2.5 MB)."""
    module, ext, args, pipe, rate = variant
    seconds = rng.choice([2, 3, 4])
    bitrate = "%dk" % rng.randint(1500, 4500)
    source = ["-f", "lavfi", "-i", "testsrc2=duration=%d:size=320x240:rate=%d,noise=alls=25:allf=t:all_seed=%d" %
              (seconds, rate, index),
              "-f", "lavfi", "-i", "sine=frequency=%d:duration=%d:sample_rate=48000" % (300 + index, seconds)]
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *source, "-b:v", bitrate, *args]
    path = os.path.join(work, "clip.%s" % ext)
    if pipe:
        with open(path, "wb") as f:
            subprocess.run(cmd + ["-"], stdout=f, check=True)
    else:
        subprocess.run(cmd + [path], check=True)
    return open(path, "rb").read()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = stamp_of(__file__)
    if is_made(out, FAMILY, stamp):
        return 0
    rng = random.Random(41)
    files = []
    with tempfile.TemporaryDirectory() as work:
        index = 0
        for variant in VARIANTS:
            for _ in range(CLIPS_PER_VARIANT):
                data = clip(work, index, variant, rng)
                # Untitled clips: the extension's name, or a recording date the muxer wrote.
                files.append(("v%d" % index, variant[0], data, "-"))
                index += 1
    write_family(out, FAMILY, files, rng, 43, FORMATS, PHOTOREC, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
