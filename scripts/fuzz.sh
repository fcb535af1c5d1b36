#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs them.
#
#   scripts/fuzz.sh                 build only
#   scripts/fuzz.sh --replay        run every target once over its corpus, fuzz/corpus/<target>/
#   scripts/fuzz.sh --time N        fuzz each target for N seconds, starting from its corpus
#   scripts/fuzz.sh --time N elf_fuzz   the same for the named targets only
#
# Fuzzing never writes into fuzz/corpus: new inputs go to build/fuzz/corpus/<target>/, and a
# crash is saved as build/fuzz/artifacts/<target>/crash-*. A crash found is fixed and its input
# committed as fuzz/corpus/<target>/regress-<what>, so that every replay runs it again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build/fuzz
all_targets=(elf_fuzz response_fuzz inflate_fuzz monitor_fuzz)

mode=build
seconds=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --replay) mode=replay ;;
    --time) mode=fuzz; seconds=${2:?--time needs a number of seconds}; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

scripts/setup-packages.sh clang libclang-rt-14-dev
jobs=$(nproc 2>/dev/null || echo 2)
# Only the fuzz targets are built: the test suite and the other programs are not needed here.
# Warnings are errors in the GCC builds; clang's own extra warnings here are shown, not fatal.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQUARVEL_FUZZ=ON -DQUARVEL_TESTS=OFF -DQUARVEL_WERROR=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# A sanitizer report ends the run with a failure; no leak is tolerated either.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}

replay() {
  local t=$1 corpus=$root/fuzz/corpus/$1
  echo "== $t: replaying $(ls "$corpus" | wc -l) inputs"
  # With files as arguments libFuzzer runs each once and fails on the first that crashes.
  if ! "$build/fuzz/$t" -rss_limit_mb=2048 "$corpus"/* >"$build/$t.replay.log" 2>&1; then
    tail -n 60 "$build/$t.replay.log"
    return 1
  fi
}

fuzz() {
  local t=$1 corpus=$root/fuzz/corpus/$1 work=$build/corpus/$1 artifacts=$build/artifacts/$1
  mkdir -p "$work" "$artifacts"
  # New inputs go to the working corpus; the committed one only seeds it.
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$corpus" >"$build/$t.fuzz.log" 2>&1; then
    echo "== $t: failed; the input is in $artifacts"
    tail -n 60 "$build/$t.fuzz.log"
    return 1
  fi
  echo "== $t: fuzzed for $seconds s, $(sed -n 's/^stat::number_of_executed_units: //p' "$build/$t.fuzz.log") runs," \
    "corpus $(ls "$work" | wc -l) inputs"
}

status=0
case "$mode" in
  build) ;;
  replay)
    for t in "${targets[@]}"; do replay "$t" || status=1; done
    ;;
  fuzz)
    # The targets side by side, one process each.
    pids=()
    for t in "${targets[@]}"; do fuzz "$t" & pids+=($!); done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    ;;
esac
exit $status
