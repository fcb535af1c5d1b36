#!/bin/sh
# Installs the build into a staging prefix and checks what a user finds there: both programs,
# runnable; both manual pages, covering every option that the programs' own help texts list,
# every board reset method and the version; the example project.
# Usage: install_test.sh CMAKE BUILD_DIR STAGING_DIR SOURCE_DIR
set -u
cmake=$1
build=$2
staging=$3
source=$4

. "$(dirname "$0")/../support/install_check.sh"
install_into "$cmake" "$build" "$staging"

man1=$staging/share/man/man1
examples=$staging/share/doc/quarvel/examples
for program in quarvel quarvel-romsim; do
  [ -x "$staging/bin/$program" ] || fail "bin/$program is not installed as a program"
done
# The pages are compressed as Debian keeps them (gzip -9n: no name or time stamp inside); the
# checks below read them uncompressed.
pages=$staging.pages
rm -rf "$pages"
mkdir -p "$pages"
for page in quarvel.1 quarvel-romsim.1; do
  if [ -e "$man1/$page" ]; then
    fail "share/man/man1/$page is installed uncompressed"
  elif ! gzip -dc "$man1/$page.gz" >"$pages/$page"; then
    fail "share/man/man1/$page.gz is not a gzip file"
  fi
  cmp -s "$source/docs/$page" "$pages/$page" || fail "share/man/man1/$page.gz differs from docs/$page"
  gzip -9nc "$source/docs/$page" | cmp -s - "$man1/$page.gz" ||
    fail "share/man/man1/$page.gz is not docs/$page compressed by gzip -9n"
done
for file in build.sh blink.c boot.c esp8266.h blink.ld boot.ld rom.ld README.md; do
  cmp -s "$source/examples/blink/$file" "$examples/blink/$file" ||
    fail "share/doc/quarvel/examples/blink/$file differs from examples/blink/$file"
done
[ -x "$examples/blink/build.sh" ] || fail "the example's build.sh is not executable"
[ -e "$examples/blink/out" ] && fail "the example's out/ directory was installed"
[ "$failures" -eq 0 ] || exit 1

# The installed programs run from their new place.
usage=$("$staging/bin/quarvel" -h)
status=$?
[ "$status" -eq 0 ] || fail "quarvel -h exited with $status"
banner=$(echo "$usage" | head -n 1)
case $banner in
  "quarvel v"*) ;;
  *) fail "quarvel -h starts with '$banner'" ;;
esac
romsim_help=$("$staging/bin/quarvel-romsim" --help)
status=$?
[ "$status" -eq 0 ] || fail "quarvel-romsim --help exited with $status"

# roff writes a dash in an option as \-.
roff() { printf '%s' "$1" | sed 's/-/\\-/g'; }
covers() {  # page, text as it must appear in the roff source, what it is
  grep -qF -- "$2" "$pages/$1" || fail "$1 does not mention $3"
}
# An option has an entry of its own: it stands in the tag line that follows a .TP.
has_entry() {  # page, option
  OPTION=$(roff "$2") awk '
    BEGIN { option = ENVIRON["OPTION"] }
    tag { line = $0 " "; for (i = 1; i <= length(line); ++i) {
            before = substr(line, i - 1, 1); after = substr(line, i + length(option), 1)
            if (substr(line, i, length(option)) == option && (before == " " || before == "\"") &&
                (after == " " || after == "\"" || after == ",")) found = 1 } }
    { tag = ($0 ~ /^\.TP/) }
    END { exit found ? 0 : 1 }' "$pages/$1" || fail "$1 has no entry for $2"
}

# The manual page describes the version that is installed.
version=${banner#quarvel v}
grep -q "^\.TH QUARVEL 1 .*\"quarvel $version\"" "$pages/quarvel.1" || fail "quarvel.1 is not for version $version"
grep -q "^\.TH QUARVEL\\\\-ROMSIM 1 .*\"quarvel $version\"" "$pages/quarvel-romsim.1" ||
  fail "quarvel-romsim.1 is not for version $version"

# Every entry of the usage text (its header lines start with the option), and -h.
options=$(echo "$usage" | sed -n 's/^\(-[a-z?]*\).*/\1/p')
[ -n "$options" ] || fail "no options found in the usage text"
for option in $options -h -?; do
  has_entry quarvel.1 "$option"
done
# Every value that the usage text offers for -bm, -bz and -bf.
for value in $(echo "$usage" | sed -n 's/^-b[mzf] <\(.*\)>$/\1/p' | tr '|' ' '); do
  covers quarvel.1 "$value" "the value $value"
done
# Every board reset method that -cd knows, as the program lists them for an unknown name.
boards=$("$staging/bin/quarvel" -cd no-such-board | sed -n 's/^known boards are: //p')
[ -n "$boards" ] || fail "quarvel lists no known boards"
for board in $boards; do
  grep -q "^\.B $board\$" "$pages/quarvel.1" || fail "quarvel.1 has no entry for the board $board"
done
# Every option of the simulator's help text.
romsim_options=$(echo "$romsim_help" | grep -oE '(^|[ ,(])--?[a-z][a-z-]*' | sed 's/^[ ,(]//' | sort -u)
[ -n "$romsim_options" ] || fail "no options found in quarvel-romsim --help"
for option in $romsim_options; do
  has_entry quarvel-romsim.1 "$option"
done

[ "$failures" -eq 0 ] || exit 1
echo "installed into $staging: bin/quarvel, bin/quarvel-romsim, share/man/man1/{quarvel,quarvel-romsim}.1.gz, share/doc/quarvel/examples"
