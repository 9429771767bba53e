#!/usr/bin/python3
"""The carving benchmark's video family, into OUTDIR (once; kept while the stamp fits):
  video.img        1 GiB of seeded random bytes holding 304 clips of 1 to 3 seconds of the nine
                   container families (MP4/MOV, AVI, Matroska/WebM, MPEG-PS/ES, MPEG-TS, FLV, ASF,
                   MXF, RealMedia), made by ffmpeg from noisy test pictures, some written to a
                   pipe as a live capture is; each on a 4 KiB cluster after 1 to 40 free clusters
  video.manifest   where each clip lies (tests/fixtures/gen/carve_layout.py)
  video.formats    the carving request's format names
  video.photorec   photorec's /cmd options for the same families
A written sector ends in zeros after a clip's last byte, as on a real volume."""
import concurrent.futures
import hashlib
import os
import random
import subprocess
import sys

from carve_family_common import is_made, stamp_of, write_family

CLIPS_PER_VARIANT = 16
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
    # The RealMedia muxer refuses packets above 64 KiB: a small rate buffer keeps key frames under it.
    ("rm", "rm", ["-maxrate", "1200k", "-bufsize", "400k", "-c:v", "rv20", "-c:a", "ac3", "-ar", "48000", "-f", "rm"],
     False, 25),
]


def clip_command(index, variant, seconds, bitrate):
    """ffmpeg's arguments for one clip whose noise keeps it near its bit rate."""
    _, _, args, _, rate = variant
    source = ["-f", "lavfi", "-i", "testsrc2=duration=%d:size=320x240:rate=%d,noise=alls=25:allf=t:all_seed=%d" %
              (seconds, rate, index),
              "-f", "lavfi", "-i", "sine=frequency=%d:duration=%d:sample_rate=48000" % (300 + index, seconds)]
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2", *source,
            "-b:v", bitrate, *args]


def make_clip(job):
    """Writes one clip into the clip cache (under a temporary name first) unless it is there."""
    path, pipe, cmd = job
    if os.path.exists(path):
        return
    tmp = path + ".tmp"
    if pipe:
        with open(tmp, "wb") as f:
            subprocess.run(cmd + ["-"], stdout=f, check=True)
    else:
        subprocess.run(cmd + [tmp], check=True)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = stamp_of(__file__)
    if is_made(out, FAMILY, stamp):
        return 0
    # Clips are kept in a cache of their own, so that a failed run starts where it stopped.
    clips = os.path.join(out, "video_clips")
    os.makedirs(clips, exist_ok=True)
    rng = random.Random(41)
    jobs = []
    names = []
    index = 0
    for variant in VARIANTS:
        module, ext, _, pipe, _ = variant
        for _ in range(CLIPS_PER_VARIANT):
            seconds = rng.choice([1, 2, 3])
            bitrate = "%dk" % (rng.randint(800, 1200) if module == "rm" else rng.randint(1500, 4500))
            cmd = clip_command(index, variant, seconds, bitrate)
            key = hashlib.sha256(repr((pipe, cmd)).encode()).hexdigest()[:12]  # a changed command is a new clip
            path = os.path.join(clips, "%03d-%s.%s" % (index, key, ext))
            jobs.append((path, pipe, cmd))
            names.append(("v%d" % index, module, path))
            index += 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(make_clip, jobs))
    # Untitled clips: named by their extension, or by a recording date the muxer wrote.
    files = [(fid, module, open(path, "rb").read(), "-") for fid, module, path in names]
    write_family(out, FAMILY, files, rng, 43, FORMATS, PHOTOREC, stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
