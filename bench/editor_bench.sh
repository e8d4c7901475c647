#!/usr/bin/env bash
# The dictionary editor on long lists, against a dictionary built from the bundled CMU
# dictionary: one word listed REPEATS times (`cat,t0` ... ; default 20,000) added with `-e add`,
# and the first WORDS words of the CMU dictionary (default 100,000) checked with `-e check`.
# Prints wall time, peak memory and how much ProDic grew; the reports go to /dev/null.
#
# usage: bench/editor_bench.sh [BUILD_DIR]     (default: build)
# Needs GNU time (/usr/bin/time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
tonquill="$build_dir/tonquill"
repeats=${REPEATS:-20000}
words=${WORDS:-100000}

for tool in "$tonquill" /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "editor_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$root/bench/bundled_dictionary.sh" "$tonquill"
cp ProDic ProDic.built

# Wall seconds and peak resident kilobytes of one editor run, its report discarded.
measure() {
  /usr/bin/time -f "%e %M" -o timing "$tonquill" -e "$1" >/dev/null 2>&1 || true
  tail -n 1 timing
}

awk -v n="$repeats" 'BEGIN { for (i = 0; i < n; i++) printf "cat,t%d\n", i }' > temp.txt
before=$(stat -c %s ProDic)
read -r seconds kb < <(measure add)
after=$(stat -c %s ProDic)
awk -v n="$repeats" -v s="$seconds" -v kb="$kb" -v b="$before" -v a="$after" 'BEGIN {
  printf "add, one word %d times: %.2f s, peak memory %.1f MB, ProDic %.1f MB -> %.1f MB\n",
         n, s, kb / 1024, b / 1048576, a / 1048576 }'

cp ProDic.built ProDic
awk -v n="$words" '/^[A-Z]/ && listed < n { print tolower($1); listed++ }' c0.6 > temp.txt
read -r seconds kb < <(measure check)
awk -v n="$words" -v s="$seconds" -v kb="$kb" 'BEGIN {
  printf "check, %d words: %.2f s, peak memory %.1f MB\n", n, s, kb / 1024 }'
