#!/usr/bin/env bash
# Seeds of picture_fuzz from the picture sample fixtures: each file cut to 64 KiB (TIFFs to 16 KiB)
# behind the byte that selects its module (its position in the harness's fixed list).
set -euo pipefail
samples=${1:?fixture folder}/picture
out=$(cd "$(dirname "$0")" && pwd)/picture_fuzz
mkdir -p "$out"
seed() {  # selector file [bytes] [folder]
  { printf "\\x$(printf %02x "$1")"; head -c "${3:-65536}" "${4:-$samples}/$2"; } >"$out/${2%.*}_${2##*.}"
}
for f in gif_87a.gif gif_89a.gif gif_anim.gif gif_comment.gif; do seed 0 "$f"; done
for f in webp_lossy.webp webp_lossless.webp webp_exif.webp webp_anim.webp; do seed 1 "$f"; done
for f in ico_multi.ico ico_small.ico; do seed 2 "$f"; done
for f in psd_rle.psd psd_raw.psd psd_exif.psd psd_xmp.psd psd_zip.psd psd_16bit.psd; do seed 3 "$f"; done
for f in svg_potrace.svg svg_dot.svg svg_utf16.svg; do seed 4 "$f"; done
for f in jxl_bare.jxl jxl_alpha.jxl jxl_container.jxl jxl_fromjpeg.jxl jxl_exif.jxl; do seed 5 "$f"; done
for f in tif_lzw.tif tif_bigendian.tif tif_bigtiff.tif tif_tiled.tif tif_pages.tif tif_dated.tif; do seed 6 "$f" 16384; done
seed 7 raw_arw.arw 16384
seed 9 raw_dng.dng 16384
seed 10 raw_nef.nef 16384
seed 11 raw_orf.orf 16384
seed 12 raw_pef.pef 16384
seed 13 raw_srw.srw 16384
for f in heic_dated.heic heic_thumb.heic heic_alpha.heic; do seed 14 "$f"; done
for f in avif_dated.avif avif_sequence.avif; do seed 15 "$f"; done
# Pictures whose previews and EXIF thumbnails the walker tells apart (media_pictures.sh).
seed 14 heic_exif_thumb.heic 65536 "$1/media_pictures"
seed 15 avif_exif_thumb.avif 65536 "$1/media_pictures"
seed 16 cr3_previews.cr3 65536 "$1/media_pictures"
