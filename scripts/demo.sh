#!/usr/bin/env bash
# The demo: builds quarvel and the simulated ROM bootloader, makes the firmware images of the
# example firmware (a boot program and a blinking application), writes them into the simulated
# chip's flash through a pseudo-terminal, and reads the flash back to show that it holds them;
# then writes, verifies and reads back the same image through the flasher quarvel loads into
# the chip's RAM (-cs), which the simulator runs on an emulated lx106; last, an ESP32-C3 app
# image built from a RISC-V ELF, written through the simulated ESP32-C3's own ROM at 921600
# bit/s and checked by its MD5.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-packages.sh dpkg-dev meson ninja-build pkg-config libglib2.0-dev libpixman-1-dev flex \
  bison zlib1g-dev libdeflate-dev
scripts/build-qemu.sh >/dev/null  # the emulated ESP8266 the flasher runs on (built once, cached)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target quarvel quarvel-romsim >/dev/null

bin=$PWD/build/default/src/quarvel
sim=$PWD/build/default/tools/romsim/quarvel-romsim
fw=$PWD/tests/fixtures/firmware
c3=$PWD/tests/fixtures/esp32c3
work=$PWD/build/demo
rm -rf "$work" && mkdir -p "$work" && cd "$work"

echo "== 1. Images from the example firmware: boot program at 0x0000, application at 0x1000"
(set -x; "$bin" -v -eo "$fw/boot.elf" -bo flash.bin -bm dio -bz 4M -bs .text -bs .data -bp 4096 -ec \
  -eo "$fw/blink.elf" -bs .irom0.text -bs .text -bs .data -bs .rodata -bc)

echo
echo "== 2. The simulated ROM bootloader, its flash filled with a pattern"
"$sim" --flash-init pattern:1 --flash-file chip.flash --log requests.jsonl --path-file pty.txt >sim.out 2>sim.err &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s pty.txt ] && break; sleep 0.1; done
port=$(cat pty.txt)
echo "serving on $port"

echo
echo "== 3. Writing the flash through $port"
(set -x; "$bin" -v -cp "$port" -cb 115200 -ca 0x00000 -cf flash.bin)
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
trap - EXIT

echo
echo "== 4. Reading the flash back"
size=$(stat -c %s flash.bin)
if cmp -s -n "$size" flash.bin chip.flash; then
  echo "the flash holds flash.bin byte for byte: $size bytes at 0x00000"
else
  echo "the flash does not hold flash.bin" >&2
  exit 1
fi
echo "requests the chip received: $(grep -c '"command"' requests.jsonl) (log: $work/requests.jsonl)"

echo
echo "== 5. The same image again through our flasher in the chip's RAM (an emulated lx106 runs it)"
rm -f pty.txt
"$sim" --line-rate --flash-timings --flash-file chip.flash --path-file pty.txt >sim.out 2>sim.err &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s pty.txt ] && break; sleep 0.1; done
port=$(cat pty.txt)
(set -x; "$bin" -cp "$port" -cs 921600 -ci -ca 0x00000 -cf flash.bin -cv flash.bin -cg 0x2000 back.bin)
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
trap - EXIT
if cmp -s -n "$size" flash.bin back.bin; then
  echo "read back through the flasher: back.bin starts with flash.bin byte for byte"
else
  echo "back.bin does not start with flash.bin" >&2
  exit 1
fi

echo
echo "== 6. An ESP32-C3: its app image from the RISC-V ELF, written through its own ROM at 921600 bit/s"
(set -x; "$bin" -v -bt esp32c3 -bz 4M -eo "$c3/app.elf" -bo c3-app.bin -bs .flash.rodata -bs .flash.text \
  -bs .iram0.vectors -bs .iram0.text -bs .dram0.data -bs .rtc.data -bc)
rm -f pty.txt
"$sim" --chip esp32c3 --line-rate --flash-file c3.flash --log c3-requests.jsonl --path-file pty.txt >sim.out 2>sim.err &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s pty.txt ] && break; sleep 0.1; done
port=$(cat pty.txt)
(set -x; "$bin" -cp "$port" -ct esp32c3 -ci -cs 921600 -ca 0x10000 -cf c3-app.bin -cv c3-app.bin)
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
trap - EXIT
c3_size=$(stat -c %s c3-app.bin)
if cmp -s -n "$c3_size" c3-app.bin <(tail -c +$((0x10000 + 1)) c3.flash); then
  echo "the simulated ESP32-C3's flash holds c3-app.bin at 0x10000 byte for byte ($c3_size bytes), as its ROM's MD5 said"
else
  echo "the simulated ESP32-C3's flash does not hold c3-app.bin" >&2
  exit 1
fi
