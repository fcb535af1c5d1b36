#!/usr/bin/env bash
# Builds both presets (x86-64 and 32-bit x86) with warnings as errors and runs the whole test
# suite in each; then the Windows executable (preset windows, cross-built with mingw-w64) and
# its tests under wine (preset wine, in a wine prefix of its own); then the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the command-line tests under valgrind's
# memcheck, and the fuzz targets over their corpus and for a short time each. Safe to run again: it reuses the build directories.
# QUARVEL_FUZZ_SECONDS sets the fuzzing time per target (default 30; 0 replays the corpus only).
set -euo pipefail
cd "$(dirname "$0")/.."
# What scripts/build-qemu.sh needs to build the emulated ESP8266 that the flasher tests run on
# (QEMU from Debian's source package with our machine); zlib for both builds; libdeflate-dev for
# the 64-bit build (the 32-bit and Windows builds get libdeflate from Debian's source package,
# built by scripts/build-libdeflate.sh when CMake configures them); mingw-w64 and wine for the
# Windows executable and its tests; dpkg-dev also for the dependencies that the Debian package
# declares (dpkg-shlibdeps, which runs file on the programs), and for fetching source packages.
scripts/setup-packages.sh valgrind clang libclang-rt-14-dev dpkg-dev file meson ninja-build pkg-config \
  libglib2.0-dev libpixman-1-dev flex bison zlib1g-dev lib32z1-dev libdeflate-dev g++-mingw-w64-x86-64 \
  libz-mingw-w64-dev wine wine64
# The emulator, built once into a cache outside the tree and reused while the machine's sources
# stay the same.
scripts/build-qemu.sh >/dev/null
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
echo "== windows: cross-build"
cmake --preset windows -DQUARVEL_WERROR=ON >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== windows: test under wine"
cmake --preset wine -DQUARVEL_WERROR=ON >/dev/null
cmake --build --preset wine -j "$jobs"
ctest --preset wine -j "$jobs"
scripts/sanitize.sh
scripts/valgrind.sh
scripts/fuzz.sh --replay
fuzz_seconds=${QUARVEL_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  scripts/fuzz.sh --time "$fuzz_seconds"
fi
