#!/usr/bin/env bash
# The Windows build under Wine beside the Linux build: start-up (`tonquill` with no arguments),
# building ProDic from the whole bundled dictionary (`-m`) and annotating the licence-text
# article (`-t 60`), with hyperfine. Both builds' dictionaries must come out byte for byte the
# same. Wine's own cost is part of the Windows figures: a process start under Wine (a running
# wineserver kept warm) is shown as a line of its own, the bare `mxcore.exe` that exits at once.
#
#   bench/win_bench.sh [BUILD_DIR] [WIN_BUILD_DIR]     (defaults: build, build-win)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)
win_dir=$(cd "${2:-build-win}" && pwd)
linux="$build_dir/tonquill"
windows="$win_dir/tonquill.exe"
for exe in "$linux" "$windows"; do
  [ -e "$exe" ] || { echo "no $exe: run scripts/build.sh and scripts/build-win.sh first" >&2; exit 2; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }
wine=${TQ_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$server" ] || server=$(command -v wineserver)

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
trap '"$server" -k 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/linux" "$work/windows" "$work/empty"
echo "making a Wine prefix" >&2
"$wine" wineboot -i >/dev/null 2>&1
# The wineserver stays up between the runs, as it does between a user's commands.
"$server" -p

results=$work/results
measure() {  # measure NAME DIR PREPARE LINUX_COMMAND WINDOWS_COMMAND
  local name=$1 dir=$2 prepare=$3
  hyperfine --style basic --warmup 1 --min-runs "${RUNS:-5}" -N -i --export-json "$results.$name" \
    --prepare "$prepare" -n "linux: $name" "$4" -n "windows (wine): $name" "$5" >/dev/null
  ruby -rjson -e '
    r = JSON.parse(File.read(ARGV[0]))["results"]
    printf("%-28s linux %8.1f ms   windows under wine %8.1f ms   (%.2fx)\n", ARGV[1],
           r[0]["median"] * 1000, r[1]["median"] * 1000, r[1]["median"] / r[0]["median"])
  ' "$results.$name" "$name"
}

cd "$work/empty"
hyperfine --style basic --warmup 2 --min-runs 10 -N --export-json "$results.wine" \
  -n "wine: bare core" "$wine $win_dir/mxcore.exe" -i >/dev/null
ruby -rjson -e 'printf("%-28s %8.1f ms (the unjoined core: a Wine process start and exit)\n",
  "wine process start", JSON.parse(File.read(ARGV[0]))["results"][0]["median"] * 1000)' "$results.wine"
measure "start-up" "$work/empty" "true" "$linux" "$wine $windows"

# Building: the whole bundled dictionary, a fresh ProDic each run.
cp "$root/data/cmudict-0.7a" "$work/linux/c0.6"
cp "$root/data/cmudict-0.7a" "$work/windows/c0.6"
cd "$work"
measure "build (-m, 133,779 lines)" "$work" "rm -f linux/ProDic windows/ProDic" \
  "sh -c 'cd linux && $linux -m 2>/dev/null'" "sh -c 'cd windows && $wine $windows -m 2>/dev/null'"
cmp "$work/linux/ProDic" "$work/windows/ProDic" ||
  { echo "the two builds' dictionaries differ" >&2; exit 1; }
echo "ProDic: the same $(stat -c %s "$work/linux/ProDic") bytes from both builds"

# Annotating the licence-text article against that dictionary.
(cd "$work/linux" && "$root/bench/licence_article.sh" >article.txt)
cp "$work/linux/article.txt" "$work/windows/article.txt"
measure "annotate (-t 60, $(($(wc -c <"$work/linux/article.txt") / 1024)) KiB)" "$work" "true" \
  "sh -c 'cd linux && $linux -t 60 >page.html'" "sh -c 'cd windows && $wine $windows -t 60 >page.html'"
cmp "$work/linux/page.html" "$work/windows/page.html" ||
  { echo "the two builds' pages differ" >&2; exit 1; }
echo "page: the same $(stat -c %s "$work/linux/page.html") bytes from both builds"
