#!/usr/bin/env bash
# Makes the NTFS volume of the enumeration benchmark once: 100,000 small files in 100 folders,
# written through an ntfs-3g mount of a sparse image, plus 1,000 of them deleted.
#   ntfs_bench_volume.sh IMAGE   (skips when IMAGE exists)
set -euo pipefail
image=${1:?usage: ntfs_bench_volume.sh IMAGE}
[ -s "$image" ] && exit 0
for tool in mkntfs ntfs-3g /usr/bin/python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "ntfs_bench_volume: $tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
mnt="$work/mnt"
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
  if ! mountpoint -q "$mnt" 2>/dev/null; then rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$mnt" "$(dirname "$image")"
truncate -s 1G "$work/volume.img"
mkntfs -F -Q -q -c 4096 -L bench100k "$work/volume.img" >/dev/null 2>&1
ntfs-3g -o big_writes "$work/volume.img" "$mnt"
/usr/bin/python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, 'folder_%03d' % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, 'file_%05d.txt' % f), 'wb') as out:
            out.write(b'file %d of folder %d\n' % (f, d))
for d in range(0, 100, 10):
    for f in range(0, 1000, 10):
        os.unlink(os.path.join(root, 'folder_%03d' % d, 'file_%05d.txt' % f))
PY
umount "$mnt"
mv "$work/volume.img" "$image"
