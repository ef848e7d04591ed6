#!/usr/bin/env bash
# Builds the release preset and runs the program.
# The engine driver (the program that sets up the engine from an environment,
# a configuration and an outbound file and opens the local ports) comes with
# the engine runtime; until then this builds everything and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"

driver=build/release/core/zorvik-engine
if [ -x "$driver" ]; then
  exec "$driver" "$@"
fi
echo "Built the release preset in build/release."
echo "The engine driver is not part of this build yet: so far the engine's values,"
echo "codecs and socket layer exist as libraries with their tests (scripts/test.sh)."
