#!/usr/bin/env bash
# Builds the flasher and the emulator's test ROM with Debian's xtensa-lx106-elf toolchain and
# writes the committed images: image/flasher.elf and image/flasher_image.h (the segments that
# quarvel uploads), image/testrom.elf and image/testrom_image.h (what flashemu loads beside
# them). The build is reproducible: the same sources and toolchain give the same bytes.
#
#   flasher/build.sh            writes flasher/image/
#   flasher/build.sh DIR        writes DIR/ instead (the check compares it with image/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/image}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cc=${XTENSA_CC:-xtensa-lx106-elf-gcc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Relative paths only, so that nothing in the output depends on where the tree is.
cd "$here"
flags=(-O2 -std=c11 -Wall -Wextra -Werror -ffreestanding -fno-builtin -nostdlib
       -fno-tree-loop-distribute-patterns -mlongcalls -ffunction-sections -fdata-sections
       -fno-asynchronous-unwind-tables -fno-ident)
link=(-Wl,--gc-sections -Wl,--build-id=none -Wl,-L,.)

"$cc" "${flags[@]}" -Isrc src/entry.S src/flasher.c src/chip_driver.c src/inflate.c src/md5.c \
  src/crc32.c "${link[@]}" -Wl,-T,flasher.ld -Wl,-Map,"$work/flasher.map" -o "$work/flasher.elf"
"$cc" "${flags[@]}" -Isrc -Itestrom testrom/vectors.S testrom/testrom.c testrom/bed_chip.c "${link[@]}" \
  -Wl,-T,testrom/testrom.ld -o "$work/testrom.elf"

python3 mkimage.py "$work/flasher.elf" flasher "$work/flasher_image.h"
python3 mkimage.py "$work/testrom.elf" testrom "$work/testrom_image.h"
cp "$work/flasher.elf" "$work/flasher_image.h" "$work/testrom.elf" "$work/testrom_image.h" "$out/"
