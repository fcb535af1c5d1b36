#!/usr/bin/env bash
# Builds libdeflate, the compressor of the flasher's writes, as a static library for a build that
# Debian has no libdeflate-dev for: the 32-bit x86 build (-m32) and the Windows executable
# (mingw-w64). It comes from Debian's own libdeflate source package, the one its libdeflate-dev
# is built from, so that every build compresses with the same code and sends the same bytes. The
# build goes into a cache outside the work tree, keyed by the source package's version, and is
# reused while that stays the same.
#
#   scripts/build-libdeflate.sh x86|windows     builds when missing; prints the prefix last
#                                               (PREFIX/include/libdeflate.h, PREFIX/lib/libdeflate.a)
#
# Needs dpkg-dev and make, gcc-multilib or g++-mingw-w64-x86-64 (scripts/setup-packages.sh
# installs them), and a deb-src entry (added for the configured mirror as scripts/build-qemu.sh
# does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
cache=${QUARVEL_QEMU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel}
case "$target" in
  x86) make_args=(CC="gcc -m32" AR=ar) built=libdeflate.a ;;
  windows) make_args=(CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar) built=libdeflatestatic.lib ;;
  *) echo "usage: scripts/build-libdeflate.sh x86|windows" >&2; exit 2 ;;
esac

version_of_source() {
  local versions
  versions=$(apt-cache showsrc libdeflate 2>/dev/null || true)
  sed -n 's/^Version: //p' <<<"$versions" | sort -V | tail -n 1
}

version=$(version_of_source)
if [ -z "$version" ]; then
  # No deb-src entry yet: build-qemu.sh adds one for the configured mirror (and builds the
  # emulator, which the tests need anyway).
  "$root/scripts/build-qemu.sh" >/dev/null
  version=$(version_of_source)
fi
[ -n "$version" ] || { echo "build-libdeflate: no source package for libdeflate" >&2; exit 1; }
dest="$cache/libdeflate-${version#*:}-$target"
if [ -f "$dest/lib/libdeflate.a" ] && [ -f "$dest/include/libdeflate.h" ]; then
  echo "$dest"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "build-libdeflate: fetching the libdeflate $version source package" >&2
(cd "$work" && apt-get source -qq "libdeflate=$version" >/dev/null 2>&1)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -n 1)
[ -n "$src" ] || { echo "build-libdeflate: apt-get source left no libdeflate tree" >&2; exit 1; }
(cd "$src" && make -j 4 "${make_args[@]}" "$built" >"$work/build.log" 2>&1) ||
  { tail -n 30 "$work/build.log" >&2; exit 1; }
mkdir -p "$dest.tmp/include" "$dest.tmp/lib"
cp "$src/libdeflate.h" "$dest.tmp/include/"
cp "$src/$built" "$dest.tmp/lib/libdeflate.a"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "$dest"
