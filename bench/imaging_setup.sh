# Sourced by the imaging comparisons: installs the peers they compare against (libvips' tools,
# Pillow; the project itself does not depend on them), checks for the photograph and builds
# imaging_bench in a Release tree. Expects $build and $photo.
need=()
dpkg-query -W -f='${Status}' libvips-tools 2>/dev/null | grep -q 'install ok installed' || need+=(libvips-tools)
dpkg-query -W -f='${Status}' python3-pil 2>/dev/null | grep -q 'install ok installed' || need+=(python3-pil)
if ((${#need[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
[ -f "$photo" ] || { echo "no photograph at $photo (make the benchmark batch first)" >&2; exit 1; }

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSERA_SHELL=OFF \
    -DTESSERA_FRONTEND=OFF >/dev/null
fi
cmake --build "$build" --target imaging_bench >/dev/null
