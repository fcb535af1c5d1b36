#!/usr/bin/env bash
# Builds both presets (x86-64 and 32-bit x86) with warnings as errors and runs the whole test
# suite in each; then the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# command-line tests under valgrind's memcheck, and the fuzz targets over their corpus and for a
# short time each. Safe to run again: it reuses the build directories.
# QUARVEL_FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 replays the corpus only).
set -euo pipefail
cd "$(dirname "$0")/.."
# qemu-system-misc: the emulated lx106 that the flasher tests run on; zlib for both builds.
scripts/setup-packages.sh valgrind clang libclang-rt-14-dev qemu-system-misc zlib1g-dev lib32z1-dev
# The committed flasher image must be what its sources build into (also a ctest test).
flasher/check-image.sh || [ $? -eq 77 ]
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default x86; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" -DQUARVEL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
scripts/sanitize.sh
scripts/valgrind.sh
scripts/fuzz.sh --replay
fuzz_seconds=${QUARVEL_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  scripts/fuzz.sh --time "$fuzz_seconds"
fi
