#!/usr/bin/env bash
# Seeds of audio_container_fuzz from the audio container fixtures: each file cut to 64 KiB behind
# the byte that selects its module (its position in the harness's fixed list: wav aiff ogg amr
# mid m4a).
set -euo pipefail
samples=${1:?fixture folder}/audio_containers
out=$(cd "$(dirname "$0")" && pwd)/audio_container_fuzz
mkdir -p "$out"
seed() {  # selector file
  { printf "\\x$(printf %02x "$1")"; head -c 65536 "$samples/$2"; } >"$out/${2%.*}_${2##*.}"
}
seed 0 wav_s16.wav
seed 0 wav_rifx.wav
seed 0 wav_rf64.wav
seed 0 wav_info.wav
seed 0 wav_bext.wav
seed 0 wav_killed.wav
seed 1 aiff_s16.aiff
seed 1 aiff_aifc.aifc
seed 1 aiff_tagged.aiff
seed 2 ogg_vorbis.ogg
seed 2 ogg_opus.opus
seed 2 ogg_speex.spx
seed 2 ogg_flac.oga
seed 2 ogg_theora.ogv
seed 2 ogg_chained.ogg
seed 3 amr_mode0.amr
seed 3 amr_mode7.amr
seed 4 mid_format0.mid
seed 4 mid_format1.mid
seed 4 mid_format2.mid
seed 5 m4a_aac.m4a
seed 5 m4a_book.m4b
seed 5 m4a_faststart.m4a
