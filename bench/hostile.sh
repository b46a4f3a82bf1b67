#!/usr/bin/env bash
# bench/hostile.sh - time and peak memory of the CLI on small files that claim (or unpack to)
# huge pictures, beside an ordinary 640x427 photo: `img_util compress DIR --max-width 1920
# --target 200K` (TIFF taken too), one file per folder, one process per run, measured by /usr/bin/time -v.
#
# Usage: bench/hostile.sh [CLI...]   (default: build/img_util). With several binaries (say main's
# and this branch's) the rows are printed side by side. EXTRA adds flags to every run (for
# example EXTRA="--jobs 2"); WORK (default bench/out/hostile) holds inputs and plugin folders.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=${WORK:-$here/out/hostile}
[ $# -gt 0 ] || set -- "$root/build/img_util"
rm -rf "$work"
mkdir -p "$work/files"
mapfile -t names < <(/usr/bin/python3 "$here/hostile.py" "$work/files")

# run CLI NAME: prints "seconds MiB exit"
run() {
  local dir="$work/run/$2"
  rm -rf "$dir" && mkdir -p "$dir/in" "$dir/plugin"
  cp "$work/files/$2" "$dir/in/"
  local status=0
  /usr/bin/time -v -o "$dir/time.txt" "$1" compress "$dir/in" --max-width 1920 --target 200K \
    --ext .jpg,.png,.gif,.webp,.tif --plugin-dir "$dir/plugin" --no-log ${EXTRA:-} >"$dir/out.txt" 2>"$dir/err.txt" || status=$?
  local wall rss
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt" |
    awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
  printf '%s %d %s' "$wall" $((rss / 1024)) "$status"
}

printf '%-36s' "file (bytes)"
for cli in "$@"; do printf ' | %-24s' "$(basename "$(dirname "$cli")")"; done
printf '\n'
for name in "${names[@]}"; do
  printf '%-36s' "$name ($(stat -c %s "$work/files/$name"))"
  for cli in "$@"; do
    read -r wall mib status < <(run "$cli" "$name"; echo)
    printf ' | %6s s %5s MiB exit %s' "$wall" "$mib" "$status"
  done
  printf '\n'
done
