#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test suite: the native tests under
# AddressSanitizer and UndefinedBehaviorSanitizer first, then everything (native, pages,
# browser, end to end) in the normal build, ending with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Stop here, with one line each, when a tool or coder a test calls is still missing.
scripts/check-tools.sh

jobs=$(nproc)
# Headless runs: no session bus helpers, no settings daemon, nothing that outlives the run.
export DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

echo "== native tests under ASan + UBSan"
scripts/build.sh build-asan -DTESSERA_SANITIZE=ON -DTESSERA_SHELL=OFF -DTESSERA_FRONTEND=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --no-tests=error --output-on-failure -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets, bounded"
  scripts/fuzz.sh
fi

echo "== all tests"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"
