#!/usr/bin/env bash
# Pictures of App's pages and dialogs, headless, in Chinese and English at
# 960 and 600 logical pixels wide.
#
#   scripts/screenshots.sh OUTDIR [BUILD_DIR]
#
# BUILD_DIR defaults to build/debug-asan; the program zorvik-app-screens is
# built there first.
set -euo pipefail

out=${1:?usage: scripts/screenshots.sh OUTDIR [BUILD_DIR]}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/debug-asan}

nice cmake --build "$build" -j 3 --target zorvik-app-screens >/dev/null
program=$(find "$build/ui" -maxdepth 1 -name zorvik-app-screens -type f | head -n 1)
mkdir -p "$out"

export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
for locale in zh en; do
  for width in 960 600; do
    timeout 300 "$program" --out "$out" --locale "$locale" --width "$width" >/dev/null
  done
done
echo "screenshots: $(find "$out" -name '*.png' | wc -l) pictures in $out"
