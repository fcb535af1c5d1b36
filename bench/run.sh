#!/usr/bin/env bash
# Benchmarks quarvel: uploads against the simulated ROM bootloader at line rate (also through the
# Windows executable under wine), the tool's own time per data block, image building against cp,
# the connection phase, a 1 MiB compressed write through each ESP32-family chip's simulated
# ROM (family_bench.py), and first writes of 960 KiB through the flasher over blank flash and
# over flash full of data beside their floors, with what each compressor makes of the file
# (first_write.py).
# Prints the tables and writes bench/results.csv and bench/results.md.
#
# Usage: bash bench/run.sh [--quick] [--repeats N] [--jobs N] [--keep]
#   --quick    921600 bit/s only, one run of each (about 2 minutes)
#   --repeats  runs of each measurement, the median is reported (default 3)
#   --jobs     line-rate uploads run at once; they spend their time waiting (default 3)
#   --keep     keep the work directory with the simulator logs
# Takes about 20 minutes. Builds the default and windows presets first when needed; the wine
# prefix is one of its own, made for the run and removed after it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup-packages.sh g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 picolibc-xtensa-lx106-elf

build="$root/build/default"
mkdir -p "$build"
build_log="$build/bench-build.log"
if ! { [ -f "$build/CMakeCache.txt" ] || cmake --preset default; } >"$build_log" 2>&1 ||
   ! cmake --build --preset default --target quarvel quarvel-romsim flasher_icount -- -j"$(nproc)" >>"$build_log" 2>&1; then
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
deflate_sizes="$build/bench/deflate_sizes"
if [ ! -x "$deflate_sizes" ] || [ "$root/bench/deflate_sizes.cpp" -nt "$deflate_sizes" ]; then
  g++ -O2 -Wall -Wextra -Werror -o "$deflate_sizes" "$root/bench/deflate_sizes.cpp" -l:libdeflate.a -lz
fi

windows_log="$root/build/windows-bench-build.log"
if ! { [ -f "$root/build/windows/CMakeCache.txt" ] || cmake --preset windows; } >"$windows_log" 2>&1 ||
   ! cmake --build --preset windows --target quarvel -- -j"$(nproc)" >>"$windows_log" 2>&1; then
  cat "$windows_log"
  echo "bench: the windows build failed" >&2
  exit 1
fi
wine_prefix="$root/build/windows/bench-wine-prefix"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
trap 'bash "$root/tests/wine/prefix.sh" cleanup "$wine_prefix"' EXIT
bash "$root/tests/wine/prefix.sh" setup "$wine_prefix"

python3 "$root/bench/bench.py" --quarvel "$quarvel" --romsim "$romsim" --measure "$measure" \
  --windows-exe "$root/build/windows/src/quarvel.exe" --wine "$wine" --wine-prefix "$wine_prefix" \
  --out "$root/bench" "$@"
repeats=3
quick=()
[[ " $* " == *" --quick "* ]] && repeats=1 && quick=(--quick)
python3 "$root/bench/family_bench.py" --quarvel "$quarvel" --romsim "$romsim" --repeats "$repeats" --out "$root/bench"
python3 "$root/bench/first_write.py" --quarvel "$quarvel" --romsim "$romsim" --repeats "$repeats" "${quick[@]}" \
  --deflate-sizes "$deflate_sizes" --icount "$build/tests/flasher/flasher_icount" --out "$root/bench"
