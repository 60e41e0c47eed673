#!/usr/bin/env bash
# Makes sure the benchmark inputs exist under $PERF (default /tmp/perf), making them when missing:
#   $PERF/photos    the photo batch of gen_data.sh (24 JPEG photos of 8-16 MP, their PNG copies,
#                   one 12 MP photo, a 500 x 200 watermark)
#   $PERF/folder1k  a folder of 1,000 images for the folder listing (800 JPEG, 100 PNG, 50 WebP,
#                   50 BMP of 1-3 MP, made from the batch) and 20 files of other kinds
# Installs what making them needs (Debian's photo packages, libvips' tools, ImageMagick).
#   bench/batch.sh [GEN_DATA]   GEN_DATA: the batch script, default ../shared/bench/gen_data.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PERF=${PERF:-/tmp/perf}
gen=${1:-${GEN_DATA:-$here/../../shared/bench/gen_data.sh}}

apt_need() {
  local need=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if ((${#need[@]})); then
    local sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
      { $sudo_cmd apt-get update -qq && $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }
  fi
}

if [ ! -f "$PERF/photos/single/photo_4000x3000.jpg" ] || [ ! -f "$PERF/photos/watermark.png" ]; then
  [ -f "$gen" ] || { echo "no batch script at $gen" >&2; exit 1; }
  apt_need mate-backgrounds plasma-workspace-wallpapers libvips-tools imagemagick fonts-dejavu-core
  bash "$gen"
fi

folder=$PERF/folder1k
if [ ! -f "$folder/.complete" ]; then
  apt_need libvips-tools
  rm -rf "$folder"
  mkdir -p "$folder"
  export VIPS_WARNING=0
  mapfile -t photos < <(ls "$PERF"/photos/jpg/*.jpg)
  n=${#photos[@]}
  for i in $(seq 0 999); do
    src=${photos[$((i % n))]}
    width=$((1200 + (i * 37) % 800))  # 1-3 MP, every file a different size
    if ((i < 800)); then ext="jpg[Q=85,strip=true]"
    elif ((i < 900)); then ext="png[compression=1,strip=true]"
    elif ((i < 950)); then ext="webp[Q=75,strip=true]"
    else ext="bmp"; fi
    printf -v name 'img%04d' "$i"
    if [ "${ext%%\[*}" = bmp ]; then
      vips thumbnail "$src" "$folder/$name.tmp.png[compression=1]" "$width"
      convert "$folder/$name.tmp.png" "$folder/$name.bmp"
      rm -f "$folder/$name.tmp.png"
    else
      vips thumbnail "$src" "$folder/$name.$ext" "$width"
    fi
  done
  # Entries the listing leaves out: other kinds and a subfolder.
  for i in $(seq 0 9); do echo "note $i" > "$folder/note$i.txt"; done
  for i in $(seq 0 9); do cp "$PERF/photos/watermark.png" "$folder/other$i.gif.bak"; done
  mkdir -p "$folder/sub.png"
  touch "$folder/.complete"
fi
echo "batch: $PERF/photos; folder of 1,000 images: $folder"
