#!/usr/bin/env bash
# Makes a fresh Wine prefix at $1 for one test run, and waits until Wine has finished with it.
set -euo pipefail
prefix=$1
wine=${TQ_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$server" ] || server=$(command -v wineserver)
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX=$prefix WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
"$wine" wineboot -i >/dev/null 2>&1
"$server" -w
echo "Wine prefix ready: $prefix"
