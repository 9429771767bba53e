#!/usr/bin/env bash
# Makes the volume of the file-scan benchmark once: a 4 GiB NTFS image (4 KiB clusters) holding
# 100,000 small files in 100 folders and, written between them, 2,000 JPEG pictures of 100 to
# 300 KiB that are deleted afterwards, all through an ntfs-3g mount. The pictures are 20 pictures
# made by ImageMagick, each copy made distinct by a JPEG comment segment with its number.
#   file_scan_bench_volume.sh IMAGE   (skips when IMAGE and IMAGE.pictures exist)
# IMAGE.pictures: SHA-256, size and name of every deleted picture.
set -euo pipefail
image=${1:?usage: file_scan_bench_volume.sh IMAGE}
[ -s "$image" ] && [ -s "$image.pictures" ] && exit 0
for tool in mkntfs ntfs-3g /usr/bin/python3 /usr/bin/convert; do
  command -v "$tool" >/dev/null 2>&1 || { echo "file_scan_bench_volume: $tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
mnt="$work/mnt"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
  if ! mountpoint -q "$mnt" 2>/dev/null; then rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$mnt" "$work/base" "$(dirname "$image")"
for i in $(seq 1 20); do
  /usr/bin/convert -seed "$i" -size $((600 + i * 24))x$((450 + i * 18)) plasma:fractal -quality 92 "$work/base/$i.jpg"
done
truncate -s 4G "$work/volume.img"
mkntfs -F -Q -q -c 4096 -L scan4g "$work/volume.img" >/dev/null 2>&1
ntfs-3g -o big_writes "$work/volume.img" "$mnt"
/usr/bin/python3 - "$mnt" "$work/base" "$work/pictures" <<'PY'
import hashlib, os, sys
root, base, listing = sys.argv[1], sys.argv[2], sys.argv[3]
bases = [open(os.path.join(base, '%d.jpg' % (i + 1)), 'rb').read() for i in range(20)]
def picture(n):
    data = bases[n % 20]
    comment = b'velmora bench picture %06d' % n
    segment = b'\xff\xfe' + (len(comment) + 2).to_bytes(2, 'big') + comment
    return data[:2] + segment + data[2:]
pictures = []
for d in range(100):
    folder = os.path.join(root, 'folder_%03d' % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, 'file_%05d.txt' % f), 'wb') as out:
            out.write(b'file %d of folder %d\n' % (f, d))
        if f % 50 == 0:
            n = d * 20 + f // 50
            path = os.path.join(folder, 'pic_%04d.jpg' % n)
            data = picture(n)
            with open(path, 'wb') as out:
                out.write(data)
            pictures.append((path, data))
with open(listing, 'w') as out:
    for path, data in pictures:
        out.write('%s\t%d\t%s\n' % (hashlib.sha256(data).hexdigest(), len(data), os.path.basename(path)))
for path, data in pictures:
    os.unlink(path)
PY
umount "$mnt"
mv "$work/pictures" "$image.pictures"
mv "$work/volume.img" "$image"
