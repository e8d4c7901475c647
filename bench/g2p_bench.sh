#!/usr/bin/env bash
# The pronunciation guesser: how well a model trained like the shipped one guesses words it
# has never seen, beside espeak-ng on the same words; how fast it guesses; what --guess costs
# a long page; and what the model adds to build/tonquill.
#
# Two test sets, each held out whole: the model is trained on the other words with the
# shipped settings, and guesses are composed from the other words only (as ProDic stores
# them). The random tenth: the words whose hash (FNV-1a, 32 bits, of the upper-case word
# without variant marks) is a multiple of 10. The derived words: those that other words of
# the dictionary build, as new words readers meet mostly are (bench/g2p_score.rb `derived`).
# TONQUILL's guess is the composed one where the words build it, else the model's as the judge
# chooses it among the model's best candidates; each set has a judge trained without it
# (data/g2p-scorer-tenth.bin, data/g2p-scorer-derived.bin, scripts/train-g2p-scorer.sh). The
# n-gram model's own first choice ("model") and the composer over it ("tonquill-ngram") are
# scored beside them.
#
# usage: bench/g2p_bench.sh [BUILD_DIR]     (default: build)
# Needs espeak-ng and GNU time (/usr/bin/time). Takes five to eight minutes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
tonquill="$build_dir/tonquill"
runs=${RUNS:-5}
dictionary="$root/data/cmudict-0.7a"

for tool in "$tonquill" "$build_dir/g2p_train" "$build_dir/bench/g2p_eval" "$build_dir/mxpack" \
            /usr/bin/time espeak-ng ruby; do
  command -v "$tool" >/dev/null ||
    { echo "g2p_bench: $tool is missing (scripts/build.sh -DTQ_BENCH=ON builds the benchmarks' programs)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TQ_BUILD_DIR="$build_dir"

# Seconds (wall) and processor seconds of one command, its output discarded.
measure() {
  /usr/bin/time -f "%e %U" -o "$work/timing" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/timing"   # after a "Command exited with non-zero status" line, if any
}

echo "== training"
read -r train_seconds train_cpu < <(measure "$build_dir/g2p_train" --hold-out "$dictionary" "$work/held.model")
read -r full_seconds full_cpu < <(measure "$build_dir/g2p_train" "$dictionary" "$work/full.model")
[ -s "$work/held.model" ] && [ -s "$work/full.model" ] || { echo "g2p_bench: training failed" >&2; exit 1; }
cmp -s "$work/full.model" "$build_dir/ext/g2p/g2p.model" && same=identical || same=DIFFERENT
printf "90 %% of the words: %s s (%s s processor); all of them: %s s (%s s processor), %s to the built model\n" \
  "$train_seconds" "$train_cpu" "$full_seconds" "$full_cpu" "$same"

for set in tenth derived; do
  [ -s "$root/data/g2p-scorer-$set.bin" ] ||
    { echo "g2p_bench: data/g2p-scorer-$set.bin is missing (scripts/train-g2p-scorer.sh --hold-out $set)" >&2; exit 2; }
done

echo "== the random tenth: the model, and the judge trained without it"
"$build_dir/bench/g2p_eval" --judge "$root/data/g2p-scorer-tenth.bin" "$work/judged.tsv" \
  "$work/held.model" "$dictionary" "$work/model.tsv"
ruby "$root/bench/g2p_score.rb" compose "$dictionary" "$work/judged.tsv" "$work/tonquill.tsv"
ruby "$root/bench/g2p_score.rb" compose "$dictionary" "$work/model.tsv" "$work/tonquill-ngram.tsv"

echo "== the derived words: the model, and the judge trained without them"
ruby "$root/bench/g2p_score.rb" derived "$dictionary" "$work/derived.txt"
"$build_dir/g2p_train" --quiet --hold-out-list "$work/derived.txt" "$dictionary" "$work/derived.model"
"$build_dir/bench/g2p_eval" --words "$work/derived.txt" --judge "$root/data/g2p-scorer-derived.bin" \
  "$work/derived-judged.tsv" "$work/derived.model" "$dictionary" "$work/derived-model.tsv"
ruby "$root/bench/g2p_score.rb" compose "$dictionary" "$work/derived-judged.tsv" "$work/derived-tonquill.tsv"
ruby "$root/bench/g2p_score.rb" compose "$dictionary" "$work/derived-model.tsv" "$work/derived-tonquill-ngram.tsv"

echo "== espeak-ng"
/usr/bin/time -f "%e" -o "$work/timing" \
  ruby "$root/bench/g2p_score.rb" espeak "$dictionary" "$work/model.tsv" "$work/espeak.tsv"
espeak_seconds=$(tail -n 1 "$work/timing")
words=$(wc -l < "$work/model.tsv")
awk -v w="$words" -v s="$espeak_seconds" 'BEGIN { printf "espeak-ng: %d words in %.1f s, %.0f words/s (processes included)\n", w, s, w / s }'
ruby "$root/bench/g2p_score.rb" espeak "$dictionary" "$work/derived-model.tsv" "$work/derived-espeak.tsv"

echo "== scores: the random tenth"
ruby "$root/bench/g2p_score.rb" score "$dictionary" "tonquill=$work/tonquill.tsv" "judged=$work/judged.tsv" \
  "tonquill-ngram=$work/tonquill-ngram.tsv" "model=$work/model.tsv" "espeak-ng=$work/espeak.tsv"
echo "== scores: the derived words"
ruby "$root/bench/g2p_score.rb" score "$dictionary" "tonquill=$work/derived-tonquill.tsv" \
  "judged=$work/derived-judged.tsv" "tonquill-ngram=$work/derived-tonquill-ngram.tsv" \
  "model=$work/derived-model.tsv" "espeak-ng=$work/derived-espeak.tsv"

echo "== guessing through the tool: -e suggest on the random tenth, ProDic without it"
mkdir "$work/suggest"
(
  cd "$work/suggest"
  cut -f 1 "$work/model.tsv" > temp.txt
  ruby -e 'held = File.readlines(ARGV[0], chomp: true).to_h { |w| [w, true] }
           File.foreach(ARGV[1], encoding: "BINARY") { |l| w = l[/\A[^ ]+/].to_s.sub(/\(\d\)\z/, ""); print l unless held[w] }' \
    temp.txt "$dictionary" > source
  "$root/bench/bundled_dictionary.sh" "$tonquill" source
  cp temp.txt list.txt && : > empty.txt
  # The whole list and an empty one in turn, the best of each: what is left is the guessing.
  seconds="" cpu="" base="" base_cpu=""
  for _ in $(seq "$runs"); do
    cp list.txt temp.txt
    read -r s c < <(measure "$tonquill" -e suggest)
    if [ -z "$seconds" ] || awk -v a="$s" -v b="$seconds" 'BEGIN { exit !(a < b) }'; then seconds=$s cpu=$c; fi
    cp empty.txt temp.txt
    read -r s c < <(measure "$tonquill" -e suggest)
    if [ -z "$base" ] || awk -v a="$s" -v b="$base" 'BEGIN { exit !(a < b) }'; then base=$s base_cpu=$c; fi
  done
  awk -v w="$words" -v s="$seconds" -v b="$base" -v c="$cpu" -v bc="$base_cpu" -v r="$runs" 'BEGIN {
    printf "%d words in %.2f s (%.2f s of it starting and reading the list; best of %d each): %.0f words/s (target: 2,000); %.0f per processor second\n", w, s, b, r, w / (s - b), w / (c - bc) }'
)

echo "== the licence-text page with and without --guess"
cd "$work"
"$root/bench/licence_article.sh" > article.txt
"$root/bench/bundled_dictionary.sh" "$tonquill" "$dictionary"
# The two pages are made in turn and compared round by round: the machine's speed here moves
# by a third from one minute to the next, so a best time of each side may come from different
# minutes, and the median of the rounds' ratios is the figure. The best times are shown too.
# The page's guesses are made on threads of their own, so its processor time is shown too.
plain="" guessed="" ratios="" plain_cpu="" guessed_cpu=""
for _ in $(seq "$runs"); do
  read -r p pc < <(measure "$tonquill" -t 60)
  read -r g gc < <(measure "$tonquill" -t 60 --guess)
  plain=$(awk -v a="$p" -v b="$plain" 'BEGIN { print (b == "" || a < b) ? a : b }')
  guessed=$(awk -v a="$g" -v b="$guessed" 'BEGIN { print (b == "" || a < b) ? a : b }')
  plain_cpu=$(awk -v a="$pc" -v b="$plain_cpu" 'BEGIN { print (b == "" || a < b) ? a : b }')
  guessed_cpu=$(awk -v a="$gc" -v b="$guessed_cpu" 'BEGIN { print (b == "" || a < b) ? a : b }')
  ratios="$ratios $(awk -v p="$p" -v g="$g" 'BEGIN { printf "%.3f", g / p }')"
done
ratio=$(echo $ratios | tr ' ' '\n' | sort -n | awk '{ r[NR] = $1 } END { print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
"$tonquill" -t 60 --guess > page.html 2>/dev/null || true
grep -q '</html>' page.html || { echo "g2p_bench: the page is incomplete" >&2; exit 1; }
cells=$(grep -c 'class="ipa guess"' page.html || true)
distinct=$(grep -B3 'class="ipa guess"' page.html | LC_ALL=C sed -n 's|.*<th>\(.*\)</th>.*|\1|p' |
           LC_ALL=C tr '[:lower:]' '[:upper:]' | LC_ALL=C sed 's/^[^A-Z0-9_]*//; s/[^A-Z0-9_]*$//' | LC_ALL=C sort -u | wc -l)
awk -v b="$(wc -c < article.txt)" -v p="$plain" -v g="$guessed" -v c="$cells" -v d="$distinct" -v r="$runs" \
    -v q="$ratio" -v all="$ratios" -v pc="$plain_cpu" -v gc="$guessed_cpu" 'BEGIN {
  printf "article: %d bytes; without --guess %.2f s, with %.2f s (best of %d each); ratios of the rounds:%s, median %.2f times (target: at most 1.5)\n", b, p, g, r, all, q
  printf "processor time (user, best of %d each): without --guess %.2f s, with %.2f s\n", r, pc, gc
  printf "guess cells: %d, about %d different words\n", c, d
}'

# On one processor the guesses cannot run beside the walk: the page's whole cost of guessing.
core=$(taskset -pc $$ 2>/dev/null | sed 's/.*: *//; s/[-,].*//')
if [ -n "$core" ]; then
  one_plain="" one_guessed=""
  for _ in $(seq "$runs"); do
    read -r p _ < <(measure taskset -c "$core" "$tonquill" -t 60)
    read -r g _ < <(measure taskset -c "$core" "$tonquill" -t 60 --guess)
    one_plain=$(awk -v a="$p" -v b="$one_plain" 'BEGIN { print (b == "" || a < b) ? a : b }')
    one_guessed=$(awk -v a="$g" -v b="$one_guessed" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  awk -v c="$core" -v r="$runs" -v p="$one_plain" -v g="$one_guessed" 'BEGIN {
    printf "on one processor (taskset -c %s, best of %d each): without --guess %.2f s, with %.2f s (%.2f times)\n", c, r, p, g, g / p }'
fi

echo "== size"
module=$("$build_dir/mxpack" --list "$tonquill" | awk '$4 == "g2p.so" || $4 == "guess.rb" || $4 == "compose.rb" { s += $3 } END { print s + 0 }')
awk -v m="$module" -v raw="$(wc -c < "$build_dir/ext/g2p/g2p.model")" -v t="$(wc -c < "$tonquill")" \
    -v j="$(wc -c < "$root/data/g2p-scorer.bin")" 'BEGIN {
  printf "build/tonquill: %.2f MB, of which the guesser (g2p.so with the model and the judge, guess.rb and compose.rb) %.2f MB (target: at most 12 MB); the model itself %.2f MB, the judge %.2f MB\n", t / 1e6, m / 1e6, raw / 1e6, j / 1e6
}'
