#!/usr/bin/env bash
# Builds the emulator the flasher's tests run on: QEMU from Debian's own qemu source package with
# our ESP8266 machine (emulator/) added beside the xtensa sim machine, for xtensa-softmmu only.
# The build goes into a cache outside the work tree, keyed by the source package's version and a
# hash of the machine's files, and is reused while both stay the same.
#
#   scripts/build-qemu.sh            builds when missing; prints the emulator's path last
#   scripts/build-qemu.sh --path     prints the path the emulator has (or would have), builds nothing
#
# Needs (scripts/setup-packages.sh installs them): dpkg-dev, meson, ninja-build, pkg-config,
# libglib2.0-dev, libpixman-1-dev, flex, bison. Adds a deb-src entry for the configured Debian
# mirror when there is none (as root, or with sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
machine="$root/emulator"
cache=${QUARVEL_QEMU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarvel}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# What goes into the build: the machine's sources and the patches (not the notes beside them).
machine_hash=$(cd "$machine" && find hw patches -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum |
  sha256sum | cut -c1-16)

# A deb-src entry for the mirror the machine uses, in whichever format its sources are.
has_source() {
  local versions
  versions=$(apt-cache showsrc qemu 2>/dev/null || true)
  case "$versions" in *"Version: "*) return 0 ;; *) return 1 ;; esac
}

ensure_deb_src() {
  if has_source; then return 0; fi
  local changed=0
  if [ -f /etc/apt/sources.list.d/debian.sources ] &&
     ! grep -qE '^Types:.*deb-src' /etc/apt/sources.list.d/debian.sources; then
    # deb822: the same stanzas with Types deb-src, in a file of our own.
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/quarvel-deb-src.sources >/dev/null
    changed=1
  fi
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb ' /etc/apt/sources.list &&
     ! grep -qE '^deb-src ' /etc/apt/sources.list; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/quarvel-deb-src.list >/dev/null
    changed=1
  fi
  [ $changed -eq 0 ] || $SUDO apt-get update -qq
  if ! has_source; then
    echo "build-qemu: no source package for qemu: add a deb-src entry for your Debian mirror" >&2
    exit 1
  fi
}

# The newest source version the mirror offers (1:7.2+dfsg-7+deb12u18; the cache leaves out the epoch).
version_of_source() {
  local versions
  versions=$(apt-cache showsrc qemu 2>/dev/null || true)
  sed -n 's/^Version: //p' <<<"$versions" | sort -V | tail -n 1
}

if [ "${1:-}" = "--path" ]; then
  version=$(version_of_source 2>/dev/null || true)
  echo "$cache/qemu-${version#*:}-$machine_hash/qemu-system-xtensa"
  exit 0
fi

ensure_deb_src
version=$(version_of_source)
dest="$cache/qemu-${version#*:}-$machine_hash"
if [ -x "$dest/qemu-system-xtensa" ]; then
  echo "$dest/qemu-system-xtensa"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "build-qemu: fetching the qemu $version source package" >&2
(cd "$work" && apt-get source -qq "qemu=$version" >/dev/null 2>&1)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'qemu-*' | head -n 1)
[ -n "$src" ] || { echo "build-qemu: apt-get source left no qemu tree" >&2; exit 1; }

# Our machine beside sim.c, built with it, and the CPU's changes it needs.
cp "$machine"/hw/xtensa/*.c "$src/hw/xtensa/"
echo "xtensa_ss.add(when: 'CONFIG_XTENSA_SIM', if_true: files('esp8266.c'))" >>"$src/hw/xtensa/meson.build"
for p in "$machine"/patches/*.patch; do
  patch -s -p1 -d "$src" <"$p"
done
# A lean build: the one core and the one board family (sim, and ours beside it).
echo "core-lx106.c" >"$src/target/xtensa/cores.list"
printf 'CONFIG_SEMIHOSTING=y\nCONFIG_XTENSA_SIM=y\n' >"$src/configs/devices/xtensa-softmmu/default.mak"

jobs=$(nproc 2>/dev/null || echo 2)
echo "build-qemu: building xtensa-softmmu with $jobs jobs" >&2
mkdir -p "$src/build"
(cd "$src/build" &&
  ../configure --target-list=xtensa-softmmu --disable-install-blobs --without-default-features \
    --disable-docs --disable-tools --disable-user --disable-werror --enable-tcg \
    >"$work/configure.log" 2>&1) || { tail -n 30 "$work/configure.log" >&2; exit 1; }
(cd "$src/build" && ninja -j "$jobs" qemu-system-xtensa >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log" >&2; exit 1; }
mkdir -p "$dest.tmp"
cp "$src/build/qemu-system-xtensa" "$dest.tmp/"
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "$dest/qemu-system-xtensa"
