#!/usr/bin/env bash
# Sets up the machine, builds and starts Tessera.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
if [ -x build/src/tessera ]; then
  exec build/src/tessera
fi
# Until the desktop shell is built, the command-line runner is what there is to start.
exec build/tools/tessera-cmd/tessera-cmd "$@"
