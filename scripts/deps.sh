#!/usr/bin/env bash
# Installs what building and testing Tessera needs on Debian 12: the apt packages below and,
# when the front end is present, its npm packages from the lock file. Quick when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  cmake g++ ninja-build pkg-config clang libclang-rt-14-dev clang-format git ca-certificates
  # the fuzz targets: clang 16 reads g++ 12's <expected> (scripts/fuzz.sh)
  clang-16 libclang-rt-16-dev
  # codecs and support libraries
  libspng-dev libturbojpeg0-dev libjpeg62-turbo-dev libwebp-dev libgif-dev libtiff-dev
  libopenexr-dev libavif-dev libstb-dev libqoi-dev libsquish-dev nlohmann-json3-dev libqpdf-dev
  libsodium-dev libbrotli-dev brotli libtbb-dev libcurl4-openssl-dev libdeflate-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth xdotool x11-utils
  # fixture and oracle tools, the browser for page tests, the front-end runtime; ImageMagick's
  # OpenEXR coder is a plug-in of its own package, which apt brings only as a recommendation
  imagemagick libmagickcore-6.q16-6-extra netpbm webp libavif-bin poppler-utils qpdf minisign
  openssl python3 chromium
)
# Node.js 20 or later runs the front-end tools; the machine image may bring its own build with npm.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end packages, only when the lock file changed since the last install.
if [ -f frontend/package-lock.json ]; then
  stamp=frontend/node_modules/.tessera-lock
  if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
    (cd frontend && npm ci --no-audit --no-fund)
    cp frontend/package-lock.json "$stamp"
  fi
fi
