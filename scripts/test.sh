#!/usr/bin/env bash
# Installs what the build and the tests need, builds the debug-asan preset
# (AddressSanitizer + UBSan) and the release preset of the whole tree, and
# runs every test (on the debug-asan build). Non-zero on any failure.
#
# The release build is part of the test: outside the sanitizer builds
# Debian's gcc links with --as-needed, so a missing link dependency only
# shows there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Compiling with the sanitizers takes up to ~1.5 GiB per job for the heavier
# Asio/Beast units: bound the jobs by memory as well as by cores.
mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
jobs=$(( mem_kib / (1536 * 1024) ))
[ "$jobs" -lt 1 ] && jobs=1
[ "$jobs" -gt "$(nproc)" ] && jobs=$(nproc)

cmake --preset debug-asan
cmake --build --preset debug-asan -j "$jobs"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset debug-asan -j "$(nproc)"
