#!/usr/bin/env bash
# Seeds of video_fuzz from the video sample fixtures: each file cut to 64 KiB behind the byte
# that selects its module (its position in the harness's fixed list: mp4 avi mkv mpg ts flv asf mxf rm).
set -euo pipefail
samples=${1:?fixture folder}/video
out=$(cd "$(dirname "$0")" && pwd)/video_fuzz
mkdir -p "$out"
seed() {  # selector file [folder]
  { printf "\\x$(printf %02x "$1")"; head -c 65536 "${3:-$samples}/$2"; } >"$out/${2%.*}_${2##*.}"
}
seed 0 mp4_plain.mp4
seed 0 mp4_faststart.mp4
seed 0 mp4_fragmented.mp4
seed 0 mov_titled.mov
seed 1 avi_titled.avi
seed 1 avi_pipe.avi
seed 2 mkv_titled.mkv
seed 2 mkv_pipe.mkv
seed 2 mkv_webm.webm
seed 4 ts_plain.ts
seed 4 ts_m2ts.m2ts
seed 3 mpg_mpeg1.mpg
seed 3 mpg_dvd.vob
seed 3 mpg_raw.m2v
seed 5 flv_titled.flv
seed 5 flv_dated.flv
seed 6 asf_video.wmv
seed 6 asf_pipe.wmv
seed 7 mxf_op1a.mxf
seed 7 mxf_pipe.mxf
seed 8 rm_titled.rm
seed 8 rm_rv20.rm
# Containers that hold pictures (media_pictures.sh, carve_inner_files.sh): attachments, frames
# checked by the sample tables, a header a tagger grew.
seed 2 mkv_cover.mkv "$1/media_pictures"
seed 2 mkv_mjpeg.mkv "$1/media_pictures"
seed 6 wma_picture.wma "$1/media_pictures"
seed 0 mjpeg_faststart.mov "$1/carve_inner"
