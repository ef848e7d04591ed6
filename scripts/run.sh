#!/usr/bin/env bash
# Builds the release preset and runs the engine driver, zorvik-engine, with
# the given files:
#
#   scripts/run.sh --env ENV.json --config CONFIG.json --outbound OUTBOUND.json [--rpath DIR]
#
# Without arguments it builds and prints the driver's usage.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)" --target zorvik-engine

driver=build/release/ffi/zorvik-engine
if [ "$#" -eq 0 ]; then
  "$driver" || true
  exit 0
fi
exec "$driver" "$@"
