#!/usr/bin/env bash
# Runs the built quarvel (default preset) under valgrind's memcheck: the command-line table of
# tests/cli (its cases that need no serial line), then every ELF fixture opened at the highest
# verbosity with a dump and an image segment of each section it names. Any invalid access or
# definitely lost block fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup-packages.sh valgrind
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset default -DQUARVEL_WERROR=ON >/dev/null
cmake --build --preset default -j "$jobs" --target quarvel cli_test
quarvel=$root/build/default/src/quarvel
cli_test=$root/build/default/tests/cli/cli_test

memcheck="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# 1. The command-line table, every case under memcheck (QUARVEL_WRAPPER, read by the tests'
# program runner). The table checks that standard error stays empty, so a memcheck report fails
# the case even where the exit status would not show it. Only the suites that run quarvel alone;
# the ones that need the simulated bootloader are left to the other runs. Shards in parallel.
filter='Driver/*:FlashSettings/*:Elf/*:Image/*'
shards=$(( jobs < 8 ? jobs : 8 ))
echo "== valgrind: command-line table ($shards shards)"
pids=()
for i in $(seq 0 $((shards - 1))); do
  QUARVEL_WRAPPER="$memcheck" GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$cli_test" --gtest_filter="$filter" --gtest_brief=1 >"$work/shard-$i.log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    cat "$work/shard-$i.log"
    status=1
  fi
done
awk '/^\[  PASSED  \]/ {p += $4} /^\[  FAILED  \].*, where/ {f++} END {printf "cli_test under memcheck: %d passed, %d failed\n", p, f}' "$work"/shard-*.log

# 2. Every ELF fixture: opened with -vvv, each name found in it dumped with -es and added as an
# image segment. The names are the dot-words of the file (its string table, and whatever else
# looks like one: a wrong guess only looks up a missing section).
echo "== valgrind: ELF fixtures"
run_one() {
  local dir=$1; shift
  mkdir -p "$dir"
  (cd "$dir" && $memcheck "$@" >stdout.txt 2>stderr.txt; echo $? >status.txt) || true
  local rc; rc=$(cat "$dir/status.txt")
  if [ "$rc" = 99 ] || [ -s "$dir/stderr.txt" ]; then
    echo "memcheck failed (exit $rc): $*"
    cat "$dir/stderr.txt"
    return 1
  fi
}
n=0
cmds=()
for elf in tests/fixtures/firmware/*.elf tests/fixtures/malformed/*.elf; do
  names=$(python3 -c '
import re, sys
names = set()
for word in re.findall(rb"[A-Za-z0-9_.]+", open(sys.argv[1], "rb").read()):
    # Linkers share the tail of names: ".text" may be the end of ".irom0.text".
    names.update(word[i:].decode() for i in range(len(word)) if word[i:i + 1] == b"." and len(word) > i + 1)
print(" ".join(sorted(names)))' "$elf")
  es=() bs=()
  for name in $names; do es+=(-es "$name" "dump$name.bin"); bs+=(-bs "$name"); done
  cmds+=("$quarvel -vvv -eo $root/$elf ${es[*]} -ec")
  cmds+=("$quarvel -vvv -eo $root/$elf -bo image.bin ${bs[*]} -bc")
done
# The usage text, no arguments, invalid arguments and values, a missing file.
cmds+=("$quarvel -h" "$quarvel" "$quarvel -x" "$quarvel -vvv -bm nope" "$quarvel -bo a.bin -bp -1"
       "$quarvel -eo missing.elf" "$quarvel -es .text" "$quarvel -cb" "$quarvel -vvv -bo no/dir/a.bin")
pids=()
for cmd in "${cmds[@]}"; do
  n=$((n + 1))
  # shellcheck disable=SC2086
  run_one "$work/run-$n" $cmd >"$work/run-$n.log" 2>&1 &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
cat "$work"/run-*.log
echo "$n command lines run under memcheck"
[ $status -eq 0 ] && echo "valgrind: no invalid access, no definite leak"
exit $status
