#!/usr/bin/env bash
# Builds the sanitize preset (x86-64, AddressSanitizer and UndefinedBehaviorSanitizer, debug) and
# runs the whole test suite in it. The programs that the tests start (quarvel and the simulated
# bootloader) are built sanitized too. The test preset sets ASAN_OPTIONS and UBSAN_OPTIONS so that
# any report, a leak included, aborts the process that made it: the test fails by its exit status,
# and the command-line tests also by what reached standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-packages.sh
jobs=$(nproc 2>/dev/null || echo 2)
echo "== sanitize: configure and build"
cmake --preset sanitize -DQUARVEL_WERROR=ON >/dev/null
cmake --build --preset sanitize -j "$jobs"
echo "== sanitize: test"
ctest --preset sanitize -j "$jobs"
