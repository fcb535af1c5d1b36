#!/usr/bin/env bash
# The wine prefix of one test run: made at the start (the first start of wine in a new prefix
# takes seconds; every later start is quick while its server runs), removed at the end.
# Usage: prefix.sh setup|cleanup PREFIX
# The prefix is the test run's own, never the user's: WINEPREFIX is set here for every command.
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
case $action in
  setup)
    # What an earlier run left (one stopped before its cleanup): its server first, then its files.
    if [ -d "$WINEPREFIX" ]; then
      wineserver -k 2>/dev/null || true
      wineserver -w 2>/dev/null || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    log=$WINEPREFIX.log
    # The server stays for the whole run, so that no later start pays for it again. Nothing of
    # it may hold the test runner's output open.
    if ! wineserver -p </dev/null >"$log" 2>&1 || ! wineboot --init </dev/null >>"$log" 2>&1; then
      cat "$log"
      exit 1
    fi
    # The COM ports wine made for the machine's own serial devices are taken away, so that no
    # test can reach one; the tests map their own from COM3 on.
    rm -f "$WINEPREFIX"/dosdevices/com*
    ;;
  cleanup)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$WINEPREFIX.log"
    ;;
  *)
    echo "usage: $0 setup|cleanup PREFIX" >&2
    exit 2
    ;;
esac
