#!/usr/bin/env bash
# Wall time of the folder listing and the folder statistics on a folder of 1,000 small images,
# each a whole run of tools/tessera-cmd (process start-up included, as a page call pays it in
# the program's first call), beside the start-up alone. Medians of ROUNDS runs, interleaved.
#   bench/folder_listing.sh [BUILD_DIR [FOLDER [ROUNDS]]]
# FOLDER defaults to $PERF/folder1k-small (PERF default /tmp/perf), made when missing: 800 JPEG,
# 100 PNG, 50 WebP and 50 BMP of 64 x 48 to 700 x 525 pixels, every one a different size, drawn
# by ImageMagick, plus 20 files of other kinds and a subfolder that the listing leaves out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
PERF=${PERF:-/tmp/perf}
folder=${2:-$PERF/folder1k-small}
rounds=${3:-21}
cmd=$build/tools/tessera-cmd/tessera-cmd
[ -x "$cmd" ] || { echo "no $cmd (build the tools first)" >&2; exit 1; }
im=/usr/bin/convert
[ -x "$im" ] || im=convert

if [ ! -f "$folder/.complete" ]; then
  rm -rf "$folder"
  mkdir -p "$folder"
  base=$(mktemp -d)
  trap 'rm -rf "$base"' EXIT
  # A few textured sources; each output is one of them resized, so the files are real images.
  "$im" -size 700x525 plasma:fractal -seed 1 "$base/a.png"
  "$im" -size 700x525 gradient:navy-orange -swirl 120 "$base/b.png"
  "$im" rose: -resize 700x525! -blur 0x2 "$base/c.png"
  srcs=("$base/a.png" "$base/b.png" "$base/c.png")
  for i in $(seq 0 999); do
    w=$((64 + (i * 37) % 637))
    h=$((w * 3 / 4))
    src=${srcs[$((i % 3))]}
    printf -v name 'img%04d' "$i"
    if ((i < 800)); then out="$name.jpg"
    elif ((i < 900)); then out="$name.png"
    elif ((i < 950)); then out="$name.webp"
    else out="$name.bmp"; fi
    echo "$src" "-resize" "${w}x${h}!" "-quality" "85" "$folder/$out"
  done | xargs -P "$(nproc)" -L 1 "$im"
  for i in $(seq 0 9); do echo "note $i" >"$folder/note$i.txt"; done
  for i in $(seq 0 9); do cp "$base/a.png" "$folder/other$i.gif.bak"; done
  mkdir -p "$folder/sub.png"
  touch "$folder/.complete"
fi

python3 - "$cmd" "$folder" "$rounds" <<'EOF'
import json, statistics, subprocess, sys, time
cmd, folder, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
cases = {
    "start_up": ["get_folder_stats", json.dumps({"folder": folder + "/missing"})],
    "get_folder_images": ["get_folder_images", json.dumps({"folder": folder})],
    "get_folder_stats": ["get_folder_stats", json.dumps({"folder": folder})],
}
def run(args):
    t0 = time.perf_counter()
    p = subprocess.run([cmd] + args, capture_output=True)
    return (time.perf_counter() - t0) * 1000, p
for name, args in cases.items():  # warm-up, and a check that the listing works
    _, p = run(args)
    if name == "get_folder_images":
        print("entries", len(json.loads(p.stdout)))
    if name == "get_folder_stats":
        print("stats", p.stdout.decode().strip())
times = {name: [] for name in cases}
for _ in range(rounds):
    for name, args in cases.items():
        times[name].append(run(args)[0])
for name, ms in times.items():
    print(f"{name} {statistics.median(ms):.1f} ms")
EOF
