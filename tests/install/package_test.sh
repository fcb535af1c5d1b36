#!/bin/sh
# The Debian package as a user gets it: made by cpack from the build, unpacked into a scratch
# root (dpkg-deb -x, no root rights needed), and the programs run from there. Checks the files a
# user finds (both programs, both manual pages compressed, README, LICENSE, the example project)
# and the libraries declared as dependencies. When the build has the emulated chip (EMULATOR, the
# path it was configured with), the package ships it with its terms and origin, and the unpacked
# simulator runs quarvel's flasher on it, found beside itself rather than at the builder's path.
# Usage: package_test.sh CPACK BUILD_DIR SCRATCH_DIR SOURCE_DIR [EMULATOR]
set -u
cpack=$1
build=$2
scratch=$3
source=$4
emulator=${5:-}

. "$(dirname "$0")/../support/install_check.sh"
make_package "$cpack" "$build" "$scratch"
deb=$(ls "$scratch"/out/quarvel_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no quarvel_*.deb made"; exit 1; }

# The C library, the C++ library and zlib, as the packages of the build's machine name them (the
# 32-bit build on a 64-bit system links the lib32 multilib packages).
depends=$(dpkg-deb -f "$deb" Depends)
for libraries in "libc6 libc6-i386" "libstdc++6 lib32stdc++6" "zlib1g lib32z1"; do
  named=0
  for library in $libraries; do
    case ", $depends" in
      *", $library "* | *", $library,"* | *", $library") named=1 ;;
    esac
  done
  [ "$named" -eq 1 ] || fail "Depends names none of $libraries: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = quarvel ] || fail "the package is not named quarvel"

root=$scratch/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
for file in bin/quarvel bin/quarvel-romsim share/man/man1/quarvel.1.gz share/man/man1/quarvel-romsim.1.gz \
  share/doc/quarvel/README.md share/doc/quarvel/examples/blink/build.sh; do
  [ -f "$root/usr/$file" ] || fail "the package has no /usr/$file"
done
for page in quarvel.1 quarvel-romsim.1; do
  [ -e "$root/usr/share/man/man1/$page" ] && fail "the package has /usr/share/man/man1/$page uncompressed"
  gzip -dc "$root/usr/share/man/man1/$page.gz" | cmp -s - "$source/docs/$page" ||
    fail "/usr/share/man/man1/$page.gz is not docs/$page"
done
if [ -f "$source/LICENSE" ]; then
  cmp -s "$source/LICENSE" "$root/usr/share/doc/quarvel/LICENSE" || fail "the package's LICENSE differs from the source's"
fi

version=$("$root/usr/bin/quarvel" --version)
status=$?
[ "$status" -eq 0 ] || fail "quarvel --version exited with $status"
expected="quarvel v$(sed -n 's/^project(quarvel VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")"
[ "$version" = "$expected" ] || fail "quarvel --version printed '$version', not '$expected'"
"$root/usr/bin/quarvel-romsim" --help >/dev/null || fail "quarvel-romsim --help failed"
[ "$failures" -eq 0 ] || exit 1

if [ -z "$emulator" ] || [ ! -x "$emulator" ]; then
  echo "the package installs and runs: $version (this build has no emulated chip, so the package ships none)"
  exit 0
fi
shipped=$root/usr/lib/quarvel/qemu-system-xtensa
notes=$root/usr/share/doc/quarvel/emulator
[ -x "$shipped" ] || fail "the package has no /usr/lib/quarvel/qemu-system-xtensa"
for file in SOURCE LICENSE COPYING README.md build-qemu.sh hw/xtensa/esp8266.c; do
  [ -f "$notes/$file" ] || fail "the package has no /usr/share/doc/quarvel/emulator/$file"
done
debian_version=$(basename "$(dirname "$emulator")" | sed 's/^qemu-\(.*\)-[0-9a-f]*$/\1/')
grep -qF "source package \"qemu\", version $debian_version" "$notes/SOURCE" ||
  fail "emulator/SOURCE does not name the qemu source package $debian_version"
grep -q "GPL-2.0-or-later" "$notes/SOURCE" || fail "emulator/SOURCE does not name the emulator's terms"
[ "$failures" -eq 0 ] || exit 1

# The unpacked simulator runs the flasher that the unpacked quarvel loads, on the emulator beside it.
work=$scratch/run
mkdir -p "$work"
"$root/usr/bin/quarvel-romsim" --flash-size 1M --log "$work/log" --path-file "$work/pty" >/dev/null 2>"$work/stderr" &
sim=$!
for _ in $(seq 100); do [ -s "$work/pty" ] && break; sleep 0.1; done
if [ -s "$work/pty" ]; then
  (cd "$work" && "$root/usr/bin/quarvel" -cp "$(cat "$work/pty")" -cs 0 -ca 0 -cz 0x1000 >"$work/out" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "quarvel -cs 0 -cz 0x1000 through the unpacked simulator exited with $status: $(cat "$work/out")"
else
  fail "the unpacked quarvel-romsim gave no terminal: $(cat "$work/stderr")"
fi
kill "$sim" 2>/dev/null
wait "$sim"
expected=$(readlink -f "$shipped")
grep -q '"event":"start"' "$work/log" || fail "the simulator logged no start"
grep '"event":"start"' "$work/log" | grep -qF "\"emulator\":\"$expected\"" ||
  fail "the unpacked simulator does not run $expected: $(grep '"event":"start"' "$work/log")"
grep -q '"event":"flasher_start"' "$work/log" || fail "the flasher did not start on the shipped emulator: $(cat "$work/stderr")"
[ "$failures" -eq 0 ] || exit 1
echo "the package installs and runs: $version, and its simulator runs the flasher on $expected"
