#!/bin/sh
# The Debian package as a user gets it: made by cpack from the build, unpacked into a scratch
# root (dpkg-deb -x, no root rights needed), and the programs run from there. Checks the files a
# user finds (both programs, both manual pages, README, LICENSE, the example project) and the
# libraries declared as dependencies.
# Usage: package_test.sh CPACK BUILD_DIR SCRATCH_DIR SOURCE_DIR
set -u
cpack=$1
build=$2
scratch=$3
source=$4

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
for file in bin/quarvel bin/quarvel-romsim share/man/man1/quarvel.1 share/man/man1/quarvel-romsim.1 \
  share/doc/quarvel/README.md share/doc/quarvel/examples/blink/build.sh; do
  [ -f "$root/usr/$file" ] || fail "the package has no /usr/$file"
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
echo "the package installs and runs: $version"
