#!/usr/bin/env bash
# Checks that every program the build, the tests, their fixtures and their oracles call is here,
# and that ImageMagick reads and writes every format the tests hand to it (some of its coders are
# plug-ins in packages of their own). Prints one line per missing piece and fails, so that a
# machine set up short stops here instead of deep inside a test.
set -uo pipefail

programs=(
  # build: the compilers, the fuzz targets' clang, the pages' toolchain
  cmake ninja g++ pkg-config clang-16 clang++-16 node npm
  # ImageMagick and netpbm: fixtures and oracles
  convert identify compare import
  pamtotga tgatoppm pamtopng pamtogif pamtoqoi qoitopam pamtowinicon
  # libwebp, libavif, poppler, qpdf: oracles for the writers
  cwebp dwebp img2webp webpinfo avifdec pdfinfo pdfimages qpdf
  # the updater's feed: its certificate and its signatures
  openssl minisign
  # real windows and real input, the browser for the pages
  Xvfb xauth xdotool chromium
)
# Formats handed to ImageMagick, each written and read back once.
magick_formats=(PNG JPEG GIF BMP TIFF EXR DDS HDR PAM ICO WEBP TGA)

missing=0
for p in "${programs[@]}"; do
  command -v "$p" >/dev/null 2>&1 || { echo "missing program: $p (scripts/deps.sh installs it)"; missing=1; }
done
python=/usr/bin/python3
[ -x "$python" ] || { echo "missing program: $python (scripts/deps.sh installs it)"; missing=1; }

if command -v convert >/dev/null 2>&1; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  for f in "${magick_formats[@]}"; do
    file="$tmp/probe.${f,,}"
    if ! convert -size 4x4 xc:red "$f:$file" 2>/dev/null || ! convert "$f:$file" pam:/dev/null 2>/dev/null; then
      echo "missing ImageMagick coder: $f (scripts/deps.sh installs its package)"
      missing=1
    fi
  done
fi
exit "$missing"
