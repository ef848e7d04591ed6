#!/usr/bin/env bash
# Runs the libFuzzer targets of the fuzz preset (build/fuzz), each for a bounded
# time with its seed corpus (tests/fuzz/corpus/<name>), several at once.
# Non-zero when any target reports a crash, leak, sanitizer finding or timeout.
#
#   scripts/fuzz.sh [-t seconds] [-j jobs] [-k] [target...]
#
# -t  seconds per target (default 20; the test command uses the default, a
#     campaign by hand an hour or more)
# -j  targets run at once (default: half the cores)
# -k  keep the inputs each run found (printed at the end) instead of removing them
# New inputs go to a scratch folder, never into the seed corpus; a finding is
# saved there as crash-*, leak-* or timeout-* and the folder is kept.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
jobs=$(( $(nproc) / 2 ))
keep=0
while getopts "t:j:k" opt; do
  case "$opt" in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    k) keep=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "$jobs" -lt 1 ] && jobs=1

bin=build/fuzz/tests/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name '*_fuzz' -printf '%f\n' 2>/dev/null |
                         sed 's/_fuzz$//' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $bin (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-fuzz.XXXXXX")
failed=()
cleanup() {
  if [ ${#failed[@]} -eq 0 ] && [ "$keep" -eq 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local name=$1 exe="$bin/$1_fuzz" dir="$work/$1"
  mkdir -p "$dir/found"
  if [ ! -x "$exe" ]; then
    echo "no fuzz target $exe (build the fuzz preset first)" >"$dir/log"
    return 1
  fi
  if [ ! -d "tests/fuzz/corpus/$name" ]; then
    echo "no seed corpus tests/fuzz/corpus/$name" >"$dir/log"
    return 1
  fi
  # -timeout: one input running this long is a hang; -rss_limit_mb bounds memory.
  "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/found" "tests/fuzz/corpus/$name" >"$dir/log" 2>&1
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ( status=0; run_one "$name" || status=$?; echo "$status" >"$work/$name.status" ) &
done
wait

for name in "${targets[@]}"; do
  if [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ]; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -1)
    printf '%-22s ok   %s executions in %ss\n' "$name" "${execs:-?}" "$seconds"
  else
    printf '%-22s FAIL (log: %s)\n' "$name" "$work/$name/log"
    tail -n 40 "$work/$name/log" | sed 's/^/    /'
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}; findings kept in $work"
  exit 1
fi
[ "$keep" -eq 1 ] && echo "fuzz: new inputs kept in $work"
exit 0
