#!/usr/bin/env bash
# A disk with unreadable ranges for the wine tests, which reach it as a Z:\ path: ctest runs
#   wine_bad_disk.sh up SERVER FOLDER    before them and   wine_bad_disk.sh down - FOLDER   after them.
# "up" makes FOLDER/backing.img (24 MiB of random bytes) and serves it as FOLDER/mnt/disk.img,
# slowly (40 ms a read), failing reads that touch the byte ranges listed in FOLDER/bad.txt
# (OFFSET:LENGTH, one a line; page-aligned, so that reads through the page cache fail exactly
# there). They fail with ETIME, which wine reports as ERROR_SEM_TIMEOUT, as Windows often reports
# a dying sector: wine turns EIO into ERROR_NOT_READY, the code of a disk that went away.
# Once the test creates FOLDER/hold, the first read at or past 12 MiB waits (FOLDER/hold.held shows
# it) until the test deletes FOLDER/hold: a run is then surely stopped half-way.
set -u
action=$1 server=$2 folder=$3
# Unmounts the disk, again while something still looks into it (a minute at most: then it is
# detached lazily, and "down" fails naming what held it), waits for the server to end and removes
# the folder. Nothing of it stays mounted or running.
down() {
  local tries=0 pid status=0
  while mountpoint -q "$folder/mnt" 2>/dev/null; do
    fusermount3 -u "$folder/mnt" 2>/dev/null && break
    tries=$((tries + 1))
    if [ "$tries" -ge 120 ]; then
      echo "wine_bad_disk: $folder/mnt stays busy; held by:" >&2
      fuser -vm "$folder/mnt" >&2 2>&1
      umount -l "$folder/mnt"
      status=1
      break
    fi
    sleep 0.5
  done
  if [ -s "$folder/server.pid" ]; then
    pid=$(cat "$folder/server.pid")
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "wine_bad_disk: the server (pid $pid) outlived its unmount" >&2
      kill -9 "$pid" 2>/dev/null
      status=1
    fi
  fi
  # Never into a mount that could not be undone.
  rm -rf --one-file-system "$folder"
  return $status
}
case $action in
  down) down; exit ;;
  up) ;;
  *) echo "usage: $0 up SERVER FOLDER | down - FOLDER" >&2; exit 2 ;;
esac
down || true
if [ ! -x "$server" ] || [ ! -e /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "wine_bad_disk: no FUSE (server $server, /dev/fuse, fusermount3)" >&2
  exit 1
fi
mkdir -p "$folder/mnt"
head -c $((24 << 20)) /dev/urandom >"$folder/backing.img"
# One range in the first half (read before the stop), two in the second.
bad=("$(( (2 << 20) + 4096 )):4096" "$(( 14 << 20 )):8192" "$(( (20 << 20) + 65536 )):4096")
printf '%s\n' "${bad[@]}" >"$folder/bad.txt"
args=()
for range in "${bad[@]}"; do args+=(--bad "$range"); done
setsid "$server" "$folder/mnt" disk.img "$folder/backing.img" --delay 40 --errno 62 "${args[@]}" \
  --hold-from $(( 12 << 20 )) --hold-file "$folder/hold" \
  >"$folder/server.log" 2>&1 </dev/null &
echo $! >"$folder/server.pid"
for _ in $(seq 1 200); do
  [ -e "$folder/mnt/disk.img" ] && exit 0
  sleep 0.05
done
echo "wine_bad_disk: the mount did not appear" >&2
cat "$folder/server.log" >&2
exit 1
