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
  $c "$grey" -threshold 50% -type bilevel -compress group4 "$tmp/tiff/fax4.tif"
  $c "$grey" -threshold 50% -type bilevel -compress fax "$tmp/tiff/fax3.tif"
  $c "$grey" -threshold 50% -type bilevel -depth 1 -compress rle "$tmp/tiff/packbits1.tif"
  $c "$grey" -depth 4 -define quantum:polarity=min-is-white "$tmp/tiff/grey4white.tif"
  $c "$grey" -depth 2 -define tiff:tile-geometry=16x16 "$tmp/tiff/grey2tiled.tif"
  $c "$src" -alpha off -interlace plane "$tmp/tiff/planar.tif"
  $c "$src" -alpha off "$tmp/bmp/rgb.bmp"
  $c "$src" "$tmp/bmp/rgba.bmp"
  $c "$src" -alpha off -type palette BMP3:"$tmp/bmp/palette.bmp"
  $c "$src" -alpha off -colors 40 -type palette -compress RLE BMP3:"$tmp/bmp/rle8.bmp"
  $c "$src" -alpha off BMP2:"$tmp/bmp/os2-rgb.bmp"
  $c "$src" -alpha off -colors 16 -type palette BMP2:"$tmp/bmp/os2-pal4.bmp"
  $c "$src" -alpha off -define bmp:subtype=RGB565 "$tmp/bmp/rgb565.bmp"
  $c "$src" -define bmp:subtype=ARGB4444 "$tmp/bmp/argb4444.bmp"
  # Top-down rows, RLE4, 2-bit palettes, 52-byte headers with odd masks, alpha bit fields, and
  # icons with 124-byte and OS/2 headers: laid out by hand.
  python3 - "$tmp/bmp/rgb.bmp" "$tmp" <<'PY'
import struct, sys
src, tmp = open(sys.argv[1], "rb").read(), sys.argv[2]
off, (w, h) = struct.unpack_from("<I", src, 10)[0], struct.unpack_from("<ii", src, 18)
stride = (len(src) - off) // h
rows = [src[off + r * stride:off + (r + 1) * stride] for r in range(h)]
open(tmp + "/bmp/top-down.bmp", "wb").write(
    src[:22] + struct.pack("<i", -h) + src[26:off] + b"".join(reversed(rows)))
def info(size, w, h, bpp, comp=0, used=0, masks=()):
    b = struct.pack("<IiiHHIIiiII", size, w, h, 1, bpp, comp, 0, 2835, 2835, used, 0)
    b = (b + b"".join(struct.pack("<I", m) for m in masks)).ljust(size, b"\0")
    return b
def bmp(dib, pixels):
    return b"BM" + struct.pack("<IHHI", 14 + len(dib) + len(pixels), 0, 0, 14 + len(dib)) + dib + pixels
pal = lambda n: b"".join(bytes((i * 37 % 256, i * 91 % 256, i * 53 % 256, 0)) for i in range(n))
rle4 = bytes([6, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 2, 3, 1, 4, 0xAB, 0, 0, 0, 1])
open(tmp + "/bmp/rle4.bmp", "wb").write(bmp(info(40, 9, 4, 4, 2, 16) + pal(16), rle4))
open(tmp + "/bmp/pal2.bmp", "wb").write(
    bmp(info(40, 11, -3, 2, 0, 4) + pal(4), bytes(range(0, 240, 20))))
odd = (0xFFE00000, 0x1FFC00, 0x3FF)
open(tmp + "/bmp/h52-111110.bmp", "wb").write(
    bmp(info(52, 5, 3, 32, 3, 0, odd), bytes(range(60))))
open(tmp + "/bmp/alphabitfields.bmp", "wb").write(
    bmp(info(40, 5, 3, 16, 6, 0, (0x7FC0, 0x30, 0xF, 0x8000)), bytes(range(7, 43))))
def ico(dib, w, h):
    return struct.pack("<HHHBBBBHHII", 0, 1, 1, w, h, 0, 0, 1, 32, len(dib), 22) + dib
argb = info(124, 6, 8, 16, 3, 0, (0xF00, 0xF0, 0xF, 0xF000))
open(tmp + "/ico/v5-argb4444.ico", "wb").write(ico(argb + bytes(range(48)) + bytes(16), 6, 4))
core = struct.pack("<IHHHH", 12, 8, 8, 1, 4) + bytes(range(48))
open(tmp + "/ico/os2-pal4.ico", "wb").write(ico(core + bytes(range(16)) + bytes(16), 8, 4))
PY
  $c "$src" "$tmp/ico/bitmap.ico"
  pamtowinicon -pngthreshold=1 "$pam" >"$tmp/ico/png.ico" 2>/dev/null
  pamtotga "$pam.rgb.pam" >"$tmp/tga/rgb.tga" 2>/dev/null
  $c "$src" -compress rle "$tmp/tga/rle.tga"
  pamtotga -cmap "$pam.rgb.pam" >"$tmp/tga/cmap.tga" 2>/dev/null
  # By hand: both origin bits, a colour map with a first index and 16-bit entries, 16-bit colours
  # with an alpha bit, true colour with an unused map, run-length packets across rows.
  python3 - "$tmp/tga" <<'PY'
import struct, sys
def tga(name, kind, bits, desc, px, cmap=b"", first=0, entry=0, n=0, w=5, h=3):
    head = struct.pack("<BBBHHBHHHHBB", 0, 1 if entry else 0, kind, first, n, entry, 0, 0, w, h, bits, desc)
    open(sys.argv[1] + "/" + name, "wb").write(head + cmap + px)
pal = b"".join(struct.pack("<H", 0x8000 | i * 0x0421) for i in range(8))
tga("map16first.tga", 1, 8, 0x31, bytes(3 + i % 8 for i in range(15)), pal, 3, 16, 8)
tga("rgb16alpha.tga", 2, 16, 0x21, b"".join(struct.pack("<H", i * 2731) for i in range(15)))
tga("unusedmap.tga", 2, 24, 0x10, bytes(range(45)), bytes(12), 0, 24, 4)
tga("rlemap.tga", 9, 8, 0x20, bytes([0x86, 4, 2, 1, 2, 3, 0x84, 7]), pal, 0, 16, 8)
tga("rlegrey16.tga", 11, 16, 0x18, bytes([0x8C, 90, 255, 1, 10, 0, 20, 128]))
PY
  $c "$src" -define dds:compression=none "$tmp/dds/none.dds"
  $c "$src" -define dds:compression=dxt1 "$tmp/dds/dxt1.dds"
  $c "$src" -define dds:compression=dxt5 -define dds:mipmaps=2 "$tmp/dds/dxt5.dds"
  $c "$src" "$tmp/hdr/rgb.hdr"
  # By hand: the old run-length encoding (repeats with shifted counts) beside a per-channel row.
  python3 - "$tmp/hdr" <<'PY'
import sys
head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 3 +X 300\n"
old = bytes([200, 100, 50, 130, 1, 1, 1, 43, 1, 1, 1, 1])  # one pixel, then 43 + (1 << 8)
runs = bytes([2, 2, 1, 44]) + bytes([128 + 127, 90, 128 + 127, 91, 128 + 46, 92]) * 4
flat = bytes([150, 30, 60, 129]) * 300
open(sys.argv[1] + "/oldrle.hdr", "wb").write(head + old + runs + flat)
open(sys.argv[1] + "/narrow.hdr", "wb").write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 5\n"
                                              + bytes([9, 200, 8, 128, 1, 1, 1, 4, 7, 7, 250, 140, 1, 1, 1, 3, 3, 3, 3, 3]))
PY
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
