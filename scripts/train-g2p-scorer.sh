#!/usr/bin/env bash
# Trains the guess judge (scripts/g2p_scorer.py) and writes data/g2p-scorer.bin with its log,
# data/g2p-scorer.log. Run by hand when the judge should change; the build never runs it.
#
#   scripts/train-g2p-scorer.sh [--hold-out tenth|derived] [--tiny] [--work DIR] [--jobs N]
#                               [BUILD_DIR]
#
# The judge learns from the bundled dictionary's words less a fortieth kept for tuning, in two
# stages: first to spell them (CTC), then to choose among the n-gram model's best candidates
# for them, the right ones against the model's mistakes. Those candidates come from models that
# never saw the word: the training words in ten folds, each fold's from a model trained on the
# other nine (--jobs of them at once, default 3). How the judge's score and the n-gram model's
# weigh against each other is chosen on the candidates that an n-gram model trained without
# the tuning words gives for them. --hold-out leaves out one of
# the guesser benchmark's test sets too (the random tenth or the derived words,
# bench/g2p_bench.sh), from the judge and from the tuning, and writes
# data/g2p-scorer-SET.bin and its log instead: the judges that benchmark uses. Needs the
# build's g2p_train and g2p_candidates (and its modules, for the list of derived words); installs
# Debian's python3-torch when it is missing. Training is seeded and single-threaded.
#
# --tiny trains for a few seconds on a few hundred words into the work directory only (what
# the tests run, so that this script keeps working); --work keeps the intermediate files in
# DIR, and a stage whose results are there already is not run again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tiny=0 work="" hold_out=none jobs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) tiny=1; shift ;;
    --hold-out)
      case "${2:-}" in tenth|derived) hold_out=$2 ;; *) echo "train-g2p-scorer: --hold-out takes tenth or derived" >&2; exit 2 ;; esac
      shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -*) echo "train-g2p-scorer: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build_dir=$(cd "${1:-$root/build}" && pwd)
python=/usr/bin/python3
epochs=18 folds=10 list_epochs=3
name=g2p-scorer
[ "$hold_out" = none ] || name=g2p-scorer-$hold_out

for tool in g2p_train g2p_candidates; do
  [ -x "$build_dir/$tool" ] || { echo "train-g2p-scorer: $build_dir/$tool is missing (build first)" >&2; exit 2; }
done
if ! "$python" -c 'import torch' 2>/dev/null; then
  # OpenBLAS: without it torch multiplies through the reference BLAS, many times slower.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    python3-torch python3-numpy libopenblas0-pthread >/dev/null
fi

if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
log="$work/$name.log"
: > "$log"
say() { echo "$@" | tee -a "$log"; }
run() { "$@" 2>&1 | tee -a "$log"; }

dictionary="$root/data/cmudict-0.7a"
# The derived words are needed only to leave them out (their list loads the build's modules).
if [ "$hold_out" != derived ]; then
  : > "$work/derived.txt"
elif [ ! -s "$work/derived.txt" ]; then
  TQ_BUILD_DIR="$build_dir" ruby "$root/bench/g2p_score.rb" derived "$dictionary" "$work/derived.txt.part" >/dev/null
  mv "$work/derived.txt.part" "$work/derived.txt"
fi
run "$python" "$root/scripts/g2p_scorer.py" split "$dictionary" "$work/derived.txt" "$work" --hold-out "$hold_out"
if [ "$tiny" = 1 ]; then
  head -n 300 "$work/train.txt" > "$work/train.part" && mv "$work/train.part" "$work/train.txt"
  head -n 40 "$work/dev.txt" > "$work/dev.part" && mv "$work/dev.part" "$work/dev.txt"
  folds=2
fi

say "== inputs (sha256)"
(cd "$work" && sha256sum dictionary derived.txt train.txt dev.txt) | tee -a "$log"
(cd "$root" && sha256sum scripts/g2p_scorer.py scripts/train-g2p-scorer.sh) | tee -a "$log"

say "== the n-gram model's candidates for the tuning words"
"$build_dir/g2p_train" --quiet --hold-out-list "$work/not-train.txt" "$work/dictionary" "$work/ngram-dev.model"
"$build_dir/g2p_candidates" "$work/ngram-dev.model" "$work/dev.txt" "$work/dev-candidates.tsv" 16
say "$(cut -f 1 "$work/dev-candidates.tsv" | uniq | wc -l) words, $(wc -l < "$work/dev-candidates.tsv") candidates"

say "== the n-gram models' candidates for the training words, in $folds folds"
if [ ! -s "$work/train-candidates.tsv" ]; then
  run "$python" "$root/scripts/g2p_scorer.py" folds "$work" --folds "$folds"
  fold() {
    "$build_dir/g2p_train" --quiet --hold-out-list "$work/fold-$1-not-train.txt" "$work/dictionary" "$work/fold-$1.model" &&
      "$build_dir/g2p_candidates" "$work/fold-$1.model" "$work/fold-$1.txt" "$work/fold-$1.tsv" 16 &&
      rm "$work/fold-$1.model"
  }
  export -f fold
  export build_dir work
  seq 0 $((folds - 1)) | xargs -P "$jobs" -I{} bash -c 'fold {}'
  for i in $(seq 0 $((folds - 1))); do cat "$work/fold-$i.tsv"; done > "$work/train-candidates.part"
  mv "$work/train-candidates.part" "$work/train-candidates.tsv"
fi
say "$(cut -f 1 "$work/train-candidates.tsv" | uniq | wc -l) words, $(wc -l < "$work/train-candidates.tsv") candidates"

say "== training"
if [ "$tiny" = 1 ]; then
  run env OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" train "$work" --epochs 1 --seconds 5 --threads 1
elif [ -s "$work/scorer.pt" ] && grep -q "^epoch $epochs:" "$work/train.log" 2>/dev/null; then
  say "(trained already in $work)"
  cat "$work/train.log" >> "$log"
else
  OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" train "$work" --epochs "$epochs" --threads 1 2>&1 |
    tee "$work/train.log" | tee -a "$log"
fi

say "== choosing among the candidates"
if [ "$tiny" = 1 ]; then
  run env OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" listwise "$work" "$work/train-candidates.tsv" \
    --dev-candidates "$work/dev-candidates.tsv" --epochs 1 --seconds 3
elif [ -s "$work/listwise.pt" ] && grep -q "^epoch $list_epochs:" "$work/listwise.log" 2>/dev/null; then
  say "(trained already in $work)"
  cat "$work/listwise.log" >> "$log"
else
  OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" listwise "$work" "$work/train-candidates.tsv" \
    --dev-candidates "$work/dev-candidates.tsv" --epochs "$list_epochs" 2>&1 |
    tee "$work/listwise.log" | tee -a "$log"
fi

say "== tuning"
run env OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" tune "$work" "$work/dev-candidates.tsv" --threads 1 --model listwise.pt

say "== the weights"
run "$python" "$root/scripts/g2p_scorer.py" pack "$work" "$work/$name.bin" --model listwise.pt
if [ "$tiny" = 0 ]; then
  cp "$work/$name.bin" "$root/data/$name.bin.part"
  mv "$root/data/$name.bin.part" "$root/data/$name.bin"
  cp "$log" "$root/data/$name.log.part"
  mv "$root/data/$name.log.part" "$root/data/$name.log"
  echo "wrote data/$name.bin and data/$name.log"
fi
