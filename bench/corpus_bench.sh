#!/usr/bin/env bash
# A corpus: 200 articles (the licence-text article of bench/licence_article.sh cut at line ends
# into 200 pieces of about 6 KB) annotated with `tonquill -t 60 FILE` by GNU parallel, with 1,
# 2 and N jobs (N: the processors, or JOBS), all on one ProDic, which every run shares for
# reading. Pages per second for each; every page is checked against the page of a lone run.
#
#   bench/corpus_bench.sh [BUILD_DIR]      (default: build; ROUNDS, default 3: best of)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
tonquill="$build_dir/tonquill"
[ -x "$tonquill" ] || { echo "corpus_bench: no $tonquill: run scripts/build.sh first" >&2; exit 2; }
command -v parallel >/dev/null || { echo "corpus_bench: GNU parallel is not installed" >&2; exit 2; }
articles=200
rounds=${ROUNDS:-3}
many=${JOBS:-$(nproc)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$root/bench/bundled_dictionary.sh" "$tonquill"

# The articles: whole lines, about the same size each.
mkdir articles pages alone
"$root/bench/licence_article.sh" 1250000 | ruby -e '
  lines = $stdin.binmode.readlines
  total = lines.sum(&:bytesize)
  count = Integer(ARGV[0])
  piece = +""
  n = done = 0
  flush = -> { File.binwrite(format("articles/%03d.txt", n += 1), piece); piece = +"" }
  # Article n ends at the first line end after n/count of the text.
  lines.each { |line| piece << line; done += line.bytesize; flush.() if done * count >= total * (n + 1) }
  flush.() unless piece.empty?
' "$articles"
count=$(ls articles | wc -l)
# The lone runs' pages, one after the other in a plain loop: the one-job figure without
# GNU parallel's own cost of starting each job.
started=$(date +%s.%N)
for article in articles/*.txt; do
  "$tonquill" -t 60 "$article" > "alone/$(basename "$article" .txt).html" 2>/dev/null || true
done
ended=$(date +%s.%N)
loop=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')

# Seconds for the whole corpus with `jobs` jobs at once; the pages checked.
corpus() {
  local jobs=$1 best="" started ended seconds
  for _ in $(seq "$rounds"); do
    rm -f pages/*
    started=$(date +%s.%N)
    # Each run ends with status 1 after its page, as every action does; its standard error
    # must stay empty.
    parallel -j "$jobs" "'$tonquill' -t 60 {} > pages/{/.}.html 2> pages/{/.}.err || true" \
      ::: articles/*.txt
    ended=$(date +%s.%N)
    seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$seconds
    fi
    for page in alone/*.html; do
      name=$(basename "$page" .html)
      cmp -s "$page" "pages/$name.html" || { echo "corpus_bench: $name differs with $jobs jobs" >&2; exit 1; }
      [ ! -s "pages/$name.err" ] || { echo "corpus_bench: $name: $(cat "pages/$name.err")" >&2; exit 1; }
    done
  done
  echo "$best"
}

one=$(corpus 1)
printf "%d articles, %d bytes, one ProDic (%d bytes)\n" "$count" "$(cat articles/* | wc -c)" \
  "$(wc -c < ProDic)"
awk -v n="$count" -v s="$loop" 'BEGIN {
  printf "a plain loop, one run after another: %6.2f s, %6.1f pages/s\n", s, n / s }'
echo "GNU parallel, one ProDic shared by the runs:"
for jobs in 1 2 "$many"; do
  seconds=$([ "$jobs" = 1 ] && echo "$one" || corpus "$jobs")
  awk -v n="$count" -v s="$seconds" -v j="$jobs" -v one="$one" 'BEGIN {
    printf "%3d jobs: %6.2f s, %6.1f pages/s, %.2f times one job\n", j, s, n / s, one / s }'
done
