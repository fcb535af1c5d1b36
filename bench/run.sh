#!/usr/bin/env bash
# Benchmarks quarvel: uploads against the simulated ROM bootloader at line rate, the tool's own
# time per data block, image building against cp, and the connection phase.
# Prints the tables and writes bench/results.csv and bench/results.md.
#
# Usage: bash bench/run.sh [--quick] [--repeats N] [--jobs N] [--keep]
#   --quick    921600 bit/s only, one run of each (about 30 s)
#   --repeats  runs of each measurement, the median is reported (default 3)
#   --jobs     line-rate uploads run at once; they spend their time waiting (default 3)
#   --keep     keep the work directory with the simulator logs
# Takes about 3 to 4 minutes. Builds the default preset first when needed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup-packages.sh

build="$root/build/default"
mkdir -p "$build"
build_log="$build/bench-build.log"
if ! { [ -f "$build/CMakeCache.txt" ] || cmake --preset default; } >"$build_log" 2>&1 ||
   ! cmake --build --preset default --target quarvel quarvel-romsim -- -j"$(nproc)" >>"$build_log" 2>&1; then
  cat "$build_log"
  echo "bench: the build failed" >&2
  exit 1
fi

quarvel="$build/src/quarvel"
romsim="$build/tools/romsim/quarvel-romsim"
measure="$build/bench/measure"
mkdir -p "$build/bench"
if [ ! -x "$measure" ] || [ "$root/bench/measure.cpp" -nt "$measure" ]; then
  g++ -O2 -Wall -Wextra -Werror -Wl,--as-needed -o "$measure" "$root/bench/measure.cpp"
fi

exec python3 "$root/bench/bench.py" --quarvel "$quarvel" --romsim "$romsim" --measure "$measure" \
  --out "$root/bench" "$@"
