#!/usr/bin/env bash
# Builds the image decoders' libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, coverage for the whole image library) and runs each one for a
# short, bounded time from a seed corpus of small valid files made by independent tools.
# Fails on any crash, sanitizer report, leak, timeout or allocation over the limit.
#   scripts/fuzz.sh                 every target, TESSERA_FUZZ_SECONDS (default 4) each
#   scripts/fuzz.sh gif tiff        only these
# A failing input is kept as build-fuzz/artifacts/<target>-crash-...; replay it with
#   build-fuzz/tests/fuzz/fuzz_<format> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz
seconds=${TESSERA_FUZZ_SECONDS:-4}
jobs=${TESSERA_FUZZ_JOBS:-2}
all=(png jpeg gif webp tiff bmp ico tga dds hdr exr pnm farbfeld qoi)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

# Debian 12's clang 16 compiles the library; its libstdc++ 12 hides std::expected behind the
# C++20 concepts level that clang 16 implements but does not yet announce.
cc=clang-16
cxx=clang++-16
command -v "$cxx" >/dev/null || { echo "fuzz.sh: $cxx is missing (scripts/deps.sh installs it)" >&2; exit 1; }

if [ ! -f "$dir/build.ninja" ]; then
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSERA_FUZZ=ON -DTESSERA_SANITIZE=ON -DTESSERA_SHELL=OFF -DTESSERA_FRONTEND=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined" \
    >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$dir" --target "${build_targets[@]}"

# ---- seed corpus: a few small valid files per format, made once per build tree
seeds=$dir/seeds
convert_tool=/usr/bin/convert
[ -x "$convert_tool" ] || convert_tool=convert
make_seeds() {
  local tmp=$seeds.tmp
  rm -rf "$tmp" && mkdir -p "$tmp"
  for t in "${all[@]}"; do mkdir -p "$tmp/$t"; done
  local src=$tmp/src.png grey=$tmp/grey.png
  local c=$convert_tool
  # 19 x 13 pixels: colour gradients, a transparent corner, and a grey variant.
  $c -size 19x13 gradient:red-blue \( -size 19x13 gradient:white-black -rotate 90 -resize 19x13! \) \
    -compose multiply -composite -alpha set -fill none -draw "rectangle 0,0 4,3" "$src"
  $c "$src" -alpha off -colorspace gray "$grey"
  local pam=$tmp/src.pam
  $c "$src" "$pam"
  $c "$src" "$tmp/png/rgba.png"
  $c "$grey" -depth 16 "$tmp/png/grey16.png"
  $c "$src" -alpha off PNG8:"$tmp/png/palette.png"
  $c "$src" -interlace PNG "$tmp/png/interlaced.png"
  $c "$src" -depth 16 "$tmp/png/rgba16.png"
  $c "$src" PNG8:"$tmp/png/palette_trns.png"
  $c "$grey" -threshold 50% -define png:bit-depth=1 -define png:color-type=0 "$tmp/png/grey1.png"
  $c "$src" -alpha off "$tmp/jpeg/rgb.jpg"
  $c "$grey" "$tmp/jpeg/grey.jpg"
  $c "$src" -alpha off -interlace plane "$tmp/jpeg/progressive.jpg"
  pamtogif "$pam" >"$tmp/gif/alpha.gif" 2>/dev/null
  $c "$src" -alpha off "$pam.rgb.pam"
  pamtogif "$pam.rgb.pam" >"$tmp/gif/rgb.gif" 2>/dev/null
  $c "$src" -define webp:lossless=true "$tmp/webp/lossless.webp"
  $c "$src" -quality 50 "$tmp/webp/lossy.webp"
  $c "$src" "$tmp/tiff/rgba.tif"
  $c "$grey" -depth 16 -compress lzw "$tmp/tiff/grey16.tif"
  $c "$src" -define tiff:tile-geometry=16x16 -compress zip "$tmp/tiff/tiled.tif"
  $c "$src" -alpha off -type palette "$tmp/tiff/palette.tif"
  $c "$src" -define quantum:format=floating-point -depth 32 -compress zip "$tmp/tiff/float.tif"
  $c "$grey" -threshold 50% -type bilevel -depth 1 "$tmp/tiff/bilevel.tif"
  $c "$src" -alpha off -interlace plane "$tmp/tiff/planar.tif"
  $c "$src" -alpha off "$tmp/bmp/rgb.bmp"
  $c "$src" "$tmp/bmp/rgba.bmp"
  $c "$src" -alpha off -type palette BMP3:"$tmp/bmp/palette.bmp"
  $c "$src" "$tmp/ico/bitmap.ico"
  pamtowinicon -pngthreshold=1 "$pam" >"$tmp/ico/png.ico" 2>/dev/null
  pamtotga "$pam.rgb.pam" >"$tmp/tga/rgb.tga" 2>/dev/null
  $c "$src" -compress rle "$tmp/tga/rle.tga"
  $c "$src" -define dds:compression=none "$tmp/dds/none.dds"
  $c "$src" -define dds:compression=dxt1 "$tmp/dds/dxt1.dds"
  $c "$src" -define dds:compression=dxt5 -define dds:mipmaps=2 "$tmp/dds/dxt5.dds"
  $c "$src" "$tmp/hdr/rgb.hdr"
  $c "$src" "$tmp/exr/rgba.exr"
  $c "$src" -alpha off "$tmp/exr/rgb.exr"
  $c "$grey" -threshold 50% -compress none "$tmp/pnm/ascii.pbm"
  $c "$grey" -threshold 50% "$tmp/pnm/raw.pbm"
  $c "$grey" -compress none "$tmp/pnm/ascii.pgm"
  $c "$grey" -depth 16 "$tmp/pnm/raw16.pgm"
  $c "$src" -alpha off -compress none "$tmp/pnm/ascii.ppm"
  $c "$src" -alpha off "$tmp/pnm/raw.ppm"
  $c "$src" "$tmp/pnm/rgba.pam"
  pamtoqoi "$pam" >"$tmp/qoi/rgba.qoi" 2>/dev/null
  pamtoqoi "$pam.rgb.pam" >"$tmp/qoi/rgb.qoi" 2>/dev/null
  # Farbfeld: no tool writes it; 2 x 2 pixels by hand.
  printf 'farbfeld\0\0\0\2\0\0\0\2' >"$tmp/farbfeld/2x2.ff"
  printf '\377\377\0\0\0\0\377\377\0\0\377\377\0\0\200\0\0\0\0\0\377\377\377\377\1\2\3\4\5\6\7\10' \
    >>"$tmp/farbfeld/2x2.ff"
  rm -f "$src" "$grey" "$pam" "$pam.rgb.pam"
  mv "$tmp" "$seeds"
}
[ -d "$seeds" ] || make_seeds

# ---- run, $jobs targets at a time; each gets a fresh working corpus seeded from $seeds
mkdir -p "$dir/artifacts" "$dir/logs"
run_one() {
  local t=$1 corpus=$dir/corpus/$1
  rm -rf "$corpus" && mkdir -p "$corpus"
  if ! ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$dir/tests/fuzz/fuzz_$t" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$corpus" "$seeds/$t" >"$dir/logs/$t.log" 2>&1; then
    echo "fuzz_$t: FAILED (log: $dir/logs/$t.log)"
    grep -E "ERROR|SUMMARY|Test unit written" "$dir/logs/$t.log" | head -5
    return 1
  fi
  echo "fuzz_$t: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$t.log" | grep -o '[0-9]*$') runs"
}
export -f run_one
export dir seeds seconds
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
if ((status)); then
  echo "fuzzing found failures; inputs are in $dir/artifacts" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets clean"
