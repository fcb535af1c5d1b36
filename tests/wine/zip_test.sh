#!/bin/sh
# The zip of the Windows build as a user gets it: made by cpack from the Windows build directory,
# unpacked, and quarvel.exe run from there under wine. It holds one folder with quarvel.exe,
# README.md and LICENSE, nothing else.
# Usage: zip_test.sh CMAKE CPACK WINDOWS_BUILD_DIR SCRATCH_DIR SOURCE_DIR WINE_LOADER WINE_PREFIX
set -u
cmake=$1
cpack=$2
build=$3
scratch=$4
source=$5
wine=$6
export WINEPREFIX=$7 WINEDEBUG=-all

. "$(dirname "$0")/../support/install_check.sh"
make_package "$cpack" "$build" "$scratch"
zip=$(ls "$scratch"/out/quarvel-*-windows-x86_64.zip 2>/dev/null | head -n 1)
[ -n "$zip" ] || { echo "FAIL: no quarvel-*-windows-x86_64.zip made"; exit 1; }
(cd "$scratch" && "$cmake" -E tar xf "$zip") || { echo "FAIL: cmake -E tar xf $zip"; exit 1; }
version=$(sed -n 's/^project(quarvel VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
folder=quarvel-$version-windows-x86_64
files=$(cd "$scratch/$folder" && find . -type f | sort | tr '\n' ' ')
expected="./README.md ./quarvel.exe "
[ -f "$source/LICENSE" ] && expected="./LICENSE $expected"
[ "$files" = "$expected" ] || fail "the zip holds: $files"
cmp -s "$source/README.md" "$scratch/$folder/README.md" || fail "README.md differs from the source's"

"$wine" "$scratch/$folder/quarvel.exe" --version >"$scratch/out.txt" 2>&1
printf 'quarvel v%s\r\n' "$version" >"$scratch/expected.txt"
cmp -s "$scratch/out.txt" "$scratch/expected.txt" || fail "quarvel.exe --version printed: $(od -An -c "$scratch/out.txt")"
[ "$failures" -eq 0 ] || exit 1
echo "the zip unpacks and runs: $files"
