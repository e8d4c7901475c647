#!/usr/bin/env bash
# The judge's training script still works end to end: a few seconds on a few hundred words,
# into a scratch directory, give weights the run-time code loads and uses.
#   tests/g2p/scorer_training_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/train-g2p-scorer.sh" --tiny --work "$work/run" "$build_dir" > "$work/out" 2>&1 ||
  { cat "$work/out"; echo "0 passed, 1 failed"; exit 1; }
failed=0
[ -s "$work/run/g2p-scorer.bin" ] || { echo "FAIL no weights written"; failed=1; }
grep -q "^pack: .* sha256 $(sha256sum "$work/run/g2p-scorer.bin" | cut -d ' ' -f 1)\$" "$work/run/g2p-scorer.log" ||
  { echo "FAIL the log does not give the weights' hash"; failed=1; }
# No word the judge must not see reaches its listwise stage: the fold's n-gram model is
# trained without the fold, the tuning words and the held-out ones, and the fold's words
# (those the candidates are for) are training words the generative stage left out.
run=$work/run
sort -u "$run/fold-0-not-train.txt" > "$work/not-train"
for list in fold-0.txt dev.txt held.txt; do
  [ -z "$(sort -u "$run/$list" | comm -23 - "$work/not-train")" ] ||
    { echo "FAIL the fold's n-gram model was trained on words of $list"; failed=1; }
done
cut -f 1 "$run/train-candidates-1.tsv" | sort -u > "$work/listed"
[ -s "$work/listed" ] || { echo "FAIL no candidates for the listwise stage"; failed=1; }
[ -z "$(sort -u "$run/train.txt" | comm -13 - "$work/listed")" ] ||
  { echo "FAIL the listwise stage has candidates for words outside the training words"; failed=1; }
[ -z "$(sort -u "$run/fold-0.txt" | comm -13 - "$work/listed")" ] ||
  { echo "FAIL the listwise stage has candidates for words outside its fold"; failed=1; }
generative=$(sed -n 's/^train: \([0-9]*\) words.*/\1/p' "$run/train.log")
[ "$generative" = $(($(wc -l < "$run/train.txt") - $(wc -l < "$run/fold-0.txt"))) ] ||
  { echo "FAIL the generative stage did not leave the listwise fold out ($generative words)"; failed=1; }
# The committed weights are left alone by a tiny run.
git -C "$root" diff --quiet -- data/ 2>/dev/null || { echo "FAIL a tiny run changed data/"; failed=1; }
# The run-time code reads the new weights and judges with them.
head -n 20 "$work/run/dev.txt" > "$work/words.txt"
if [ -x "$build_dir/bench/g2p_eval" ]; then
  "$build_dir/bench/g2p_eval" --words "$work/words.txt" --judge "$work/run/g2p-scorer.bin" "$work/judged.tsv" \
    "$work/run/ngram-dev.model" "$root/data/cmudict-0.7a" > "$work/eval" 2>&1 ||
    { cat "$work/eval"; echo "FAIL the weights do not load"; failed=1; }
  [ "$(wc -l < "$work/judged.tsv")" = 20 ] || { echo "FAIL not every word judged"; failed=1; }
fi
[ "$failed" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit "$failed"
