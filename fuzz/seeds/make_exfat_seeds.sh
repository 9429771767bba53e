#!/usr/bin/env bash
# Writes the seeds of exfat_fuzz: a 1 MiB exFAT volume with 512-byte clusters made by mkfs.exfat
# and filled through exfat-fuse (folders, a fragmented file, a deleted folder), cut after its
# last non-zero sector (the harness reads past the end as zeros); and the bytes of its root
# directory from the first File entry on, for the entry-set parser. Needs root (loop device).
# Usage: fuzz/seeds/make_exfat_seeds.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seeds="$here/exfat_fuzz"
mkdir -p "$seeds"
work=$(mktemp -d)
loopdev=
mounted=
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || true; fi
  if [ -n "$loopdev" ]; then losetup -d "$loopdev" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
image="$work/volume.img"
truncate -s 1M "$image"
mkfs.exfat -b 4K -c 512 -L SEED "$image" >/dev/null
loopdev=$(losetup -f --show "$image")
mkdir "$work/m"
mount.exfat-fuse "$loopdev" "$work/m" >/dev/null 2>&1
mounted="$work/m"
m=$mounted
mkdir -p "$m/dir/sub" "$m/old"
echo hello > "$m/dir/a.txt"
head -c 3000 /dev/zero | tr '\0' 'b' > "$m/dir/sub/b.bin"
head -c 1500 /dev/zero | tr '\0' 'x' > "$m/x.bin"
head -c 1500 /dev/zero | tr '\0' 'y' > "$m/y.bin"
rm "$m/x.bin"
head -c 4000 /dev/zero | tr '\0' 'f' > "$m/fragmented.bin"
echo gone > "$m/old/g.txt"
rm -r "$m/old"
umount "$m"
mounted=
losetup -d "$loopdev"
loopdev=
/usr/bin/python3 - "$image" "$seeds" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
end = (len(data.rstrip(b'\0')) + 511) // 512 * 512
open(sys.argv[2] + '/volume_c512.bin', 'wb').write(data[:end])
heap, root = struct.unpack_from('<I', data, 88)[0], struct.unpack_from('<I', data, 96)[0]
at = heap * 512 + (root - 2) * 512
directory = data[at:at + 512]
first = next(i for i in range(0, 512, 32) if directory[i] == 0x85)
open(sys.argv[2] + '/entry_sets.bin', 'wb').write(directory[first:].rstrip(b'\0'))
PY
