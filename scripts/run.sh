#!/usr/bin/env bash
# Builds the release preset's engine driver, zorvik-engine, and runs it.
#
#   scripts/run.sh
#       a self-contained demonstration on this machine (scripts/demo.sh): a
#       local ss-server as the line, the engine's local ports open; Ctrl-C stops;
#   scripts/run.sh --env ENV.json --config CONFIG.json --outbound OUTBOUND.json [--rpath DIR]
#       the driver with your own files.
#
# Installs what it needs first (scripts/deps.sh). Works from any folder.
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)

bash "$root/scripts/deps.sh"
(
  cd "$root"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target zorvik-engine
)

driver="$root/build/release/ffi/zorvik-engine"
if [ "$#" -eq 0 ]; then
  exec bash "$root/scripts/demo.sh" "$driver"
fi
exec "$driver" "$@"
