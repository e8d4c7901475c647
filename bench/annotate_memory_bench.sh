#!/usr/bin/env bash
# Annotator memory per input byte: `tonquill -t WIDTH` on articles of BYTES bytes (default
# 4,000,000) made to be hard on it (only line feeds, one short word per line, words that never
# repeat, one word as long as the article, ...) and on English prose from the licence and
# copyright texts that Debian ships; then `-t 60 -g`, which guesses every word the dictionary
# lacks, on those where words never repeat and on the prose. Prints the peak resident memory
# (GNU time's maximum RSS) of each run, divided by the article's size, in total and above the
# run on an empty article.
#
# usage: bench/annotate_memory_bench.sh [BUILD_DIR]     (default: build)
# Needs GNU time (/usr/bin/time). Takes a minute or two.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
tonquill="$build_dir/tonquill"
bytes=${BYTES:-4000000}

for tool in "$tonquill" /usr/bin/time ruby; do
  command -v "$tool" >/dev/null || { echo "annotate_memory_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$root/bench/bundled_dictionary.sh" "$tonquill"

mkdir articles
ruby -e '
  n = Integer(ARGV[0])
  distinct = ->(sep) { s = +""; w = +"aaaa"; while s.bytesize < n; s << w << sep; w = w.succ; end; s.byteslice(0, n) }
  {
    "line-feeds" => "\n" * n,
    "a-per-line" => "a\n" * (n / 2),
    "distinct-lines" => distinct.("\n"),
    "distinct-words" => distinct.(" "),
    "one-long-word" => "x" * n,
    "hyphens" => "a-" * (n / 2),
  }.each { |name, text| File.binwrite("articles/#{name}", text) }
' "$bytes"
{
  cat /usr/share/common-licenses/*
  find /usr/share/doc -name copyright -type f -print0 | LC_ALL=C sort -z | xargs -0 cat
} 2>/dev/null | head -c "$bytes" > articles/prose || true   # the writers stop early

# Peak resident kilobytes of one run on article.txt (the options after the width, if any).
peak_kb() {
  /usr/bin/time -f "%M" -o timing "$tonquill" -t "$@" >/dev/null 2>&1 || true
  tail -n 1 timing   # after a "Command exited with non-zero status" line, if any
}

: > article.txt
empty_kb=$(peak_kb 60)
printf "%-16s %6s %10s %12s %12s\n" article width "peak MB" "bytes/byte" "above empty"
for width in 60 0 60-g; do
  for article in articles/*; do
    case "$width/$article" in
      0/*line-feeds|0/*one-long-word|0/*hyphens) continue ;;
      60-g/*line-feeds|60-g/*a-per-line) continue ;;  # nothing new to guess
    esac
    cp "$article" article.txt
    size=$(stat -c %s article.txt)
    if [ "$width" = 60-g ]; then kb=$(peak_kb 60 -g); else kb=$(peak_kb "$width"); fi
    awk -v a="${article#articles/}" -v w="$width" -v kb="$kb" -v e="$empty_kb" -v n="$size" 'BEGIN {
      printf "%-16s %6s %10.1f %12.1f %12.1f\n", a, w, kb / 1024, kb * 1024 / n, (kb - e) * 1024 / n }'
  done
done
awk -v e="$empty_kb" 'BEGIN { printf "empty article: %.1f MB (target: at most 40 bytes per input byte, with -g too)\n", e / 1024 }'
