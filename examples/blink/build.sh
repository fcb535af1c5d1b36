#!/bin/sh
# Builds the example firmware, the blink application and its boot program, with the ESP8266
# cross toolchain; makes their flash images with quarvel; and flashes them when PORT is set.
#
# Usage: ./build.sh [--require] [--elf-only] [OUTDIR]
#   OUTDIR      where the ELF files and the images go (default: out/ beside this script)
#   --require   fail when the cross toolchain is missing (default: say so, skip, exit 0)
#   --elf-only  compile and link only: no images, no flashing
#
# Environment:
#   CROSS       prefix of the cross toolchain's programs (default: xtensa-lx106-elf-)
#   QUARVEL     the quarvel program (default: quarvel found on PATH)
#   PORT        serial device to flash: a board's /dev/ttyUSB0, or the terminal path that
#               quarvel-romsim prints; nothing is flashed without it
#   BOARD       reset method: none, lumo, zindo, nodemcu or dtrset (default: no reset, the chip
#               must already wait in its ROM bootloader)
#   BAUD        bits per second while flashing (default: 115200)
#   FLASH_MODE, FLASH_SIZE, FLASH_FREQ
#               flash settings in the image headers (default: dio, 4M, 40)
#   DEBUG       compiler flags for debug information in place of -gdwarf-4, such as -g or
#               -gdwarf-2, or -g0 for none (the directory recorded is '.', so the output is the
#               same wherever it is built). The monitor's file:line for a crash address needs
#               the line information that -g writes.
#
# Output in OUTDIR: blink.elf and boot.elf; boot.bin (the boot program's image, for flash
# offset 0x0), app.bin (the application's image, for flash offset 0x1000) and flash.bin (both in
# one file: boot.bin, 0xAA fill up to 4096 bytes, app.bin).
set -eu

require=0
elf_only=0
out=
for arg in "$@"; do
  case $arg in
    --require) require=1 ;;
    --elf-only) elf_only=1 ;;
    -h | --help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "build.sh: unknown option $arg (try --help)" >&2; exit 1 ;;
    *) out=$arg ;;
  esac
done

here=$(cd "$(dirname "$0")" && pwd)
CROSS=${CROSS-xtensa-lx106-elf-}
CC=${CROSS}gcc

if ! command -v "$CC" >/dev/null 2>&1; then
  if [ "$require" -eq 1 ]; then
    echo "build.sh: $CC not found (Debian: apt-get install gcc-xtensa-lx106 binutils-xtensa-lx106)" >&2
    exit 1
  fi
  echo "build.sh: $CC not found, example skipped (Debian: apt-get install gcc-xtensa-lx106 binutils-xtensa-lx106)"
  exit 0
fi

if [ "$elf_only" -eq 0 ]; then
  # Found now, and named by an absolute path: the steps below run in other directories.
  if ! found=$(command -v "${QUARVEL:-quarvel}"); then
    echo "build.sh: ${QUARVEL:-quarvel} not found: install quarvel or set QUARVEL=/path/to/quarvel" >&2
    exit 1
  fi
  case $found in
    /*) QUARVEL=$found ;;
    *) QUARVEL=$PWD/$found ;;
  esac
fi

out=${out:-$here/out}
mkdir -p "$out"
out=$(cd "$out" && pwd)

run() {
  echo "+ $*"
  "$@"
}

# Line information for the monitor's file:line: DWARF 4, with which this cross compiler emits the
# very code of a build without debug information (with its default, DWARF 5, the code moves), no
# build id, sections packed
# without page alignment (-n): nothing in the output depends on the machine, the directory or the
# time of the build. The sources are named relative to this directory and the directory recorded
# is '.', so that the file names in the symbol tables and the line information are the same
# wherever the project lives.
CFLAGS="-Os ${DEBUG:--gdwarf-4} -std=c11 -Wall -Wextra -Werror -nostdlib -ffreestanding -mlongcalls
  -mtext-section-literals -fno-toplevel-reorder -fno-common -fdebug-prefix-map=$here=."
LDFLAGS="-Wl,-n -Wl,--build-id=none"

cd "$here"
for program in boot blink; do
  # shellcheck disable=SC2086
  run "$CC" $CFLAGS $LDFLAGS -T "$program.ld" -o "$out/$program.elf" "$program.c"
done
[ "$elf_only" -eq 1 ] && exit 0

MODE=${FLASH_MODE:-dio}
SIZE=${FLASH_SIZE:-4M}
FREQ=${FLASH_FREQ:-40}
cd "$out"
# The boot program runs from RAM: its code and its data. The application's first segment is its
# flash-mapped code, which stays in flash where it is linked to run (0x40201010, flash offset
# 0x1010: 16 bytes into the image at 0x1000); the boot program copies the others into RAM.
run "$QUARVEL" -eo boot.elf -bo boot.bin -bm "$MODE" -bz "$SIZE" -bf "$FREQ" -bs .text -bs .data -bc
run "$QUARVEL" -eo blink.elf -bo app.bin -bm "$MODE" -bz "$SIZE" -bf "$FREQ" \
  -bs .irom0.text -bs .text -bs .data -bs .rodata -bc
# Both in one file: -bp 4096 finishes the boot image and fills up to 4096 bytes, so that the
# application's image starts at offset 0x1000 of the file, as it does in flash.
run "$QUARVEL" -eo boot.elf -bo flash.bin -bm "$MODE" -bz "$SIZE" -bf "$FREQ" -bs .text -bs .data \
  -bp 4096 -ec -eo blink.elf -bs .irom0.text -bs .text -bs .data -bs .rodata -bc
echo "images in $out: boot.bin (flash offset 0x0), app.bin (0x1000), flash.bin (0x0, both)"

[ -n "${PORT:-}" ] || exit 0
# One run writes both images; it connects once, and at its end the chip starts the firmware.
set -- -cp "$PORT" -cb "${BAUD:-115200}"
[ -n "${BOARD:-}" ] && set -- "$@" -cd "$BOARD"
run "$QUARVEL" "$@" -ca 0x0 -cf boot.bin -ca 0x1000 -cf app.bin
