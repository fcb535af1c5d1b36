#!/bin/sh
# What `cmake --install` of the Windows build gives: quarvel.exe, README.md and LICENSE side by side and
# nothing else, the executable for 64-bit Windows and needing no DLL beyond those that come with
# Windows itself (its C++ runtime, libgcc and zlib are linked in), and runnable under wine.
# Usage: install_test.sh CMAKE WINDOWS_BUILD_DIR STAGING_DIR SOURCE_DIR WINE_LOADER WINE_PREFIX
set -u
cmake=$1
build=$2
staging=$3
source=$4
export WINEPREFIX=$6 WINEDEBUG=-all
wine=$5

. "$(dirname "$0")/../support/install_check.sh"
install_into "$cmake" "$build" "$staging"
installed=$(cd "$staging" && find . -type f | sort | tr '\n' ' ')
expected_files="./README.md ./quarvel.exe "
[ -f "$source/LICENSE" ] && expected_files="./LICENSE $expected_files"
[ "$installed" = "$expected_files" ] || fail "installed files are: $installed"
cmp -s "$source/README.md" "$staging/README.md" || fail "README.md differs from the source's"

exe=$staging/quarvel.exe
objdump=x86_64-w64-mingw32-objdump
if command -v "$objdump" >/dev/null 2>&1; then
  "$objdump" -f "$exe" | grep -q "file format pei-x86-64" || fail "quarvel.exe is not a 64-bit Windows executable"
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
  for dll in $dlls; do
    case $dll in
      KERNEL32.DLL | MSVCRT.DLL | WINMM.DLL | SETUPAPI.DLL | ADVAPI32.DLL) ;;
      *) fail "quarvel.exe needs $dll" ;;
    esac
  done
else
  fail "$objdump is missing"
fi

# The executable that was installed runs, and ends its line as Windows does.
version=$(sed -n 's/^project(quarvel VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
"$wine" "$exe" -v >"$staging.out" 2>&1
printf 'quarvel v%s\r\n' "$version" >"$staging.expected"
cmp -s "$staging.out" "$staging.expected" || fail "quarvel.exe -v printed: $(od -An -c "$staging.out")"
[ "$failures" -eq 0 ] || exit 1
echo "installed: $installed"
