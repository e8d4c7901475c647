#!/usr/bin/env bash
# Trains the guess judge (scripts/g2p_scorer.py) and writes data/g2p-scorer.bin with its log,
# data/g2p-scorer.log. Run by hand when the judge should change; the build never runs it.
#
#   scripts/train-g2p-scorer.sh [--hold-out tenth|derived] [--tiny] [--work DIR] [BUILD_DIR]
#
# The judge learns from the bundled dictionary's words less a fortieth kept for tuning: how
# its score and the n-gram model's weigh against each other is chosen on the candidates that
# an n-gram model trained without those words gives for them. --hold-out leaves out one of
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
tiny=0 work="" hold_out=none
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) tiny=1; shift ;;
    --hold-out)
      case "${2:-}" in tenth|derived) hold_out=$2 ;; *) echo "train-g2p-scorer: --hold-out takes tenth or derived" >&2; exit 2 ;; esac
      shift 2 ;;
    --work) work=$2; shift 2 ;;
    -*) echo "train-g2p-scorer: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build_dir=$(cd "${1:-$root/build}" && pwd)
python=/usr/bin/python3
epochs=18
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
fi

say "== inputs (sha256)"
(cd "$work" && sha256sum dictionary derived.txt train.txt dev.txt) | tee -a "$log"
(cd "$root" && sha256sum scripts/g2p_scorer.py scripts/train-g2p-scorer.sh) | tee -a "$log"

say "== the n-gram model's candidates for the tuning words"
"$build_dir/g2p_train" --quiet --hold-out-list "$work/not-train.txt" "$work/dictionary" "$work/ngram-dev.model"
"$build_dir/g2p_candidates" "$work/ngram-dev.model" "$work/dev.txt" "$work/dev-candidates.tsv" 16
say "$(cut -f 1 "$work/dev-candidates.tsv" | uniq | wc -l) words, $(wc -l < "$work/dev-candidates.tsv") candidates"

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

say "== tuning"
run env OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" tune "$work" "$work/dev-candidates.tsv" --threads 1

say "== the weights"
run "$python" "$root/scripts/g2p_scorer.py" pack "$work" "$work/$name.bin"
if [ "$tiny" = 0 ]; then
  cp "$work/$name.bin" "$root/data/$name.bin.part"
  mv "$root/data/$name.bin.part" "$root/data/$name.bin"
  cp "$log" "$root/data/$name.log.part"
  mv "$root/data/$name.log.part" "$root/data/$name.log"
  echo "wrote data/$name.bin and data/$name.log"
fi
