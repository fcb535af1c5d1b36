#!/usr/bin/env bash
# Builds both presets (x86-64 and 32-bit x86) with warnings as errors and runs the whole test
# suite in each. Safe to run again: it reuses the build directories.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-packages.sh
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default x86; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" -DQUARVEL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
