#!/usr/bin/env bash
# Installs what the build and the tests need, builds the debug-asan preset
# (AddressSanitizer + UBSan) and the release preset of the whole tree, runs
# the threading tests under ThreadSanitizer, builds the fuzz preset (clang,
# libFuzzer) and runs each fuzz target briefly, and runs every test (on the
# debug-asan build). Non-zero on any failure.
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

# The engine's threading under ThreadSanitizer: the programs whose tests run
# connections on the worker loops, a pooled HTTP/2 connection serving streams
# from every loop, the Sarnix sessions and QUIC connections that serve every
# loop, the Kelmor tunnels on the shared lwIP core, and engine runs (each test
# in its own process, as below; the programs not built here and the interop
# cases are left out; so is the Sarnix bulk case, eight streams of 256 MiB
# each way, which under ThreadSanitizer outlasts the time limit of a test and
# whose code paths the thousand-stream and cross-worker cases cover).
tsan_programs=(zorvik_io_tests zorvik_h2_tests zorvik_proxy_tests zorvik_inbound_socks_tests
               zorvik_inbound_http_tests zorvik_runtime_tests zorvik_sarnix_tests
               zorvik_quic_tests zorvik_lwip_tests zorvik_kelmor_tests)
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target "${tsan_programs[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -j "$(nproc)" --output-on-failure -E 'NOT_BUILT|demo_script|app_end_to_end|SarnixInterop.EightBulkStreamsAtOnce' -LE interop

# Every fuzz target for a short bounded run (20 s each, several at once).
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz.sh -t 20

ctest --preset debug-asan -j "$(nproc)"
