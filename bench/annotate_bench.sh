#!/usr/bin/env bash
# Annotating speed: `tonquill -t 60` on a 1.25 MB English text built from licence and copyright
# texts that Debian ships, against a dictionary built from the bundled CMU dictionary, side by
# side with `espeak-ng -q --ipa` on the same text. Prints words per second of both, their
# ratio, and the annotator's peak memory.
#
# usage: bench/annotate_bench.sh [BUILD_DIR]     (default: build)
# Needs espeak-ng and GNU time (/usr/bin/time). Takes about a minute, most of it espeak-ng.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
tonquill="$build_dir/tonquill"
text_bytes=${TEXT_BYTES:-1250000}
runs=${RUNS:-3}

for tool in "$tonquill" /usr/bin/time espeak-ng; do
  command -v "$tool" >/dev/null || { echo "annotate_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The text: every licence text, then the packages' copyright files, cut at a line end.
"$root/bench/licence_article.sh" "$text_bytes" > article.txt
[ -s article.txt ] || { echo "annotate_bench: no text to annotate" >&2; exit 1; }
words=$(LC_ALL=C wc -w < article.txt)
bytes=$(wc -c < article.txt)

# The dictionary, from the bundled CMU dictionary.
"$root/bench/bundled_dictionary.sh" "$tonquill"

# Seconds (wall) and peak resident kilobytes of one command, output discarded.
measure() {
  /usr/bin/time -f "%e %M" -o timing "$@" >/dev/null 2>&1 || true
  tail -n 1 timing   # after a "Command exited with non-zero status" line, if any
}

best_seconds=""
peak_kb=0
for _ in $(seq "$runs"); do
  read -r seconds kb < <(measure "$tonquill" -t 60)
  if [ -z "$best_seconds" ] || awk -v a="$seconds" -v b="$best_seconds" 'BEGIN{exit !(a<b)}'; then
    best_seconds=$seconds
  fi
  [ "$kb" -gt "$peak_kb" ] && peak_kb=$kb
done
"$tonquill" -t 60 > page.html 2>/dev/null || true
grep -q '</html>' page.html || { echo "annotate_bench: the page is incomplete" >&2; exit 1; }

read -r espeak_seconds espeak_kb < <(measure espeak-ng -q --ipa -f article.txt)

awk -v words="$words" -v bytes="$bytes" -v t="$best_seconds" -v e="$espeak_seconds" \
    -v kb="$peak_kb" -v ekb="$espeak_kb" -v runs="$runs" 'BEGIN {
  tw = (t > 0) ? words / t : 0; ew = (e > 0) ? words / e : 0
  printf "text:      %d bytes, %d words\n", bytes, words
  printf "tonquill:  %.2f s (best of %d), %.0f words/s, peak memory %.1f MB\n", t, runs, tw, kb / 1024
  printf "espeak-ng: %.2f s, %.0f words/s, peak memory %.1f MB\n", e, ew, ekb / 1024
  printf "ratio:     %.1f times espeak-ng'"'"'s words per second (target: 50; memory target: under 100 MB)\n", (ew > 0) ? tw / ew : 0
}'
