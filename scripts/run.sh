#!/usr/bin/env bash
# Sets up the machine, builds the program (not the test suites) and starts Tessera.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tessera --parallel "$(nproc)"
exec build/src/tessera
