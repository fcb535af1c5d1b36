#!/usr/bin/env bash
# Rebuilds the flasher and the test ROM from source and fails when the bytes differ from the
# committed image in flasher/image/ (the build is reproducible). Exit 77 (skipped) when the
# cross compiler is not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v "${XTENSA_CC:-xtensa-lx106-elf-gcc}" >/dev/null 2>&1; then
  echo "skipped: xtensa-lx106-elf-gcc is not installed"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$here/build.sh" "$out"
status=0
for f in flasher.elf flasher_image.h testrom.elf testrom_image.h; do
  if ! cmp -s "$out/$f" "$here/image/$f"; then
    echo "flasher/image/$f differs from a build of the sources: run flasher/build.sh and commit it"
    status=1
  fi
done
[ $status -ne 0 ] || echo "flasher/image/ is what the sources build into"
exit $status
