#!/bin/sh
# The example project as a user runs it, with the installed programs on PATH: without the cross
# toolchain build.sh skips cleanly; with it, it compiles exactly the committed fixture objects
# (by default with the line information that the monitor's file:line needs, and with DEBUG=-g0
# without it: the same code), builds the images that quarvel makes of those, and flashes them
# into the simulated chip.
# Exits 77 (skipped) after the first part when the cross toolchain is not installed.
# Usage: example_test.sh STAGING_DIR SOURCE_DIR WORK_DIR
set -u
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
staging=$(absolute "$1")
source=$(absolute "$2")
work=$(absolute "$3")
script=$source/examples/blink/build.sh
fixtures=$source/tests/fixtures/firmware

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
same() {  # expected file, actual file, what
  cmp -s "$1" "$2" || fail "$3: $2 differs from $1"
}

rm -rf "$work"
mkdir -p "$work"
PATH=$staging/bin:$PATH
export PATH
unset QUARVEL PORT BOARD BAUD FLASH_MODE FLASH_SIZE FLASH_FREQ CROSS

# Without the toolchain: a clear message, exit 0, nothing written; with --require, a failure.
skip_output=$(CROSS=/nonexistent/xtensa-lx106-elf- sh "$script" "$work/skipped" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "build.sh without the toolchain exited with $status"
case $skip_output in
  *"not found, example skipped"*) ;;
  *) fail "build.sh without the toolchain said: $skip_output" ;;
esac
[ -e "$work/skipped" ] && fail "build.sh without the toolchain created its output directory"
if CROSS=/nonexistent/xtensa-lx106-elf- sh "$script" --require "$work/skipped" >/dev/null 2>&1; then
  fail "build.sh --require without the toolchain succeeded"
fi
[ "$failures" -eq 0 ] || exit 1

if ! command -v xtensa-lx106-elf-gcc >/dev/null 2>&1; then
  echo "xtensa-lx106-elf-gcc is not installed: example not built (skipped)"
  exit 77
fi

# Build and flash into a simulated chip whose flash is kept in a file.
quarvel-romsim --flash-file "$work/flash.img" --path-file "$work/pty.txt" >"$work/romsim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null' EXIT
tries=0
while [ ! -s "$work/pty.txt" ] && [ "$tries" -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
if [ ! -s "$work/pty.txt" ]; then
  cat "$work/romsim.out"
  echo "FAIL: quarvel-romsim did not start"
  exit 1
fi
out=$work/out
if ! PORT=$(cat "$work/pty.txt") sh "$script" --require "$out" >"$work/build.log" 2>&1; then
  fail "build.sh with PORT failed"
  cat "$work/build.log"
fi
kill "$sim"
wait "$sim"
status=$?
trap - EXIT
[ "$status" -eq 0 ] || fail "quarvel-romsim ended with $status (flash not saved?)"

# By default the application is the monitor's fixture with DWARF 4 line information; without
# debug information the objects are exactly the committed fixtures that the other tests take
# apart.
same "$source/tests/fixtures/monitor/blink-dwarf4.elf" "$out/blink.elf" "blink.elf with line information"
if DEBUG=-g0 sh "$script" --require --elf-only "$work/nodebug" >"$work/nodebug.log" 2>&1; then
  same "$fixtures/boot.elf" "$work/nodebug/boot.elf" "boot.elf"
  same "$fixtures/blink.elf" "$work/nodebug/blink.elf" "blink.elf"
else
  fail "build.sh with DEBUG=-g0 failed"
  cat "$work/nodebug.log"
fi

# The images are those that quarvel makes of the committed objects.
ref=$work/reference
mkdir -p "$ref"
(
  cd "$ref" &&
    quarvel -eo "$fixtures/boot.elf" -bo boot.bin -bm dio -bz 4M -bf 40 -bs .text -bs .data -bc &&
    quarvel -eo "$fixtures/blink.elf" -bo app.bin -bm dio -bz 4M -bf 40 \
      -bs .irom0.text -bs .text -bs .data -bs .rodata -bc &&
    quarvel -eo "$fixtures/boot.elf" -bo flash.bin -bm dio -bz 4M -bf 40 -bs .text -bs .data -bp 4096 \
      -ec -eo "$fixtures/blink.elf" -bs .irom0.text -bs .text -bs .data -bs .rodata -bc
) || fail "quarvel could not build the reference images"
for image in boot.bin app.bin flash.bin; do
  same "$ref/$image" "$out/$image" "$image"
done

# flash.bin is boot.bin, 0xAA up to 4096 bytes, then app.bin; and the simulated chip holds
# boot.bin at 0 and app.bin at 0x1000.
boot_size=$(wc -c <"$out/boot.bin")
app_size=$(wc -c <"$out/app.bin")
{
  cat "$out/boot.bin"
  head -c $((4096 - boot_size)) /dev/zero | tr '\000' '\252'
  cat "$out/app.bin"
} >"$work/expected_flash.bin"
same "$work/expected_flash.bin" "$out/flash.bin" "flash.bin layout"
head -c "$boot_size" "$work/flash.img" >"$work/flash_at_0.bin"
tail -c +4097 "$work/flash.img" | head -c "$app_size" >"$work/flash_at_1000.bin"
same "$out/boot.bin" "$work/flash_at_0.bin" "flash at 0x0"
same "$out/app.bin" "$work/flash_at_1000.bin" "flash at 0x1000"

[ "$failures" -eq 0 ] || exit 1
echo "example built, its images match the committed objects', and the simulated chip holds them"
