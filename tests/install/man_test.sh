#!/bin/sh
# Renders the installed manual pages (compressed, as man(1) reads them) and fails on any warning
# that groff gives (-ww: all of them, such as unknown macros, lines that cannot be broken, bad
# escapes).
# Exits 77 (skipped) when groff is not installed.
# Usage: man_test.sh STAGING_DIR
set -u
man1=$1/share/man/man1

if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed: manual pages not rendered (skipped)"
  exit 77
fi

failures=0
for page in "$man1"/quarvel.1.gz "$man1"/quarvel-romsim.1.gz; do
  if [ ! -f "$page" ]; then
    echo "FAIL: $page is not installed"
    failures=$((failures + 1))
    continue
  fi
  warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about $page:"
    echo "$warnings"
    failures=$((failures + 1))
  fi
  # The page renders to text that starts with its title line.
  title=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -P-c 2>/dev/null | sed -n '/[^[:space:]]/{p;q;}')
  name=$(basename "$page" .1.gz | tr 'a-z' 'A-Z')
  case $title in
    "$name(1)"*) ;;
    *) echo "FAIL: $page renders with the first line '$title'"; failures=$((failures + 1)) ;;
  esac
done
[ "$failures" -eq 0 ] || exit 1
echo "manual pages render without warnings"
