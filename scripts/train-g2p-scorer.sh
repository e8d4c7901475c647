#!/usr/bin/env bash
# Trains the guess judge (scripts/g2p_scorer.py) and writes data/g2p-scorer.bin with its log,
# data/g2p-scorer.log. Run by hand when the judge should change; the build never runs it.
#
#   scripts/train-g2p-scorer.sh [--hold-out tenth|derived] [--tiny] [--work DIR]
#                               [--list-folds N] [--jobs N] [BUILD_DIR]
#
# The judge learns from the bundled dictionary's words less a fortieth kept for tuning, to
# spell them (CTC). With --list-folds N (1 to 9; 0, the default, leaves the stage out) a second
# stage teaches it to choose among the n-gram model's best candidates, the right ones against
# the model's mistakes (a listwise loss beside CTC), on N tenths of the training words (folds,
# by the words' hash) that the first stage then leaves out, so that the judge meets them as it
# meets the words it guesses, not learnt by heart; their candidates come from n-gram models
# trained without them (--jobs folds at a time, default 3). It is left out because it did not
# pay on the tuning words (bench/README.md). How the judge's score and the n-gram model's
# weigh against each other is chosen on the candidates that an n-gram model trained without
# the tuning words gives for them.
#
# --hold-out leaves out one of the guesser benchmark's test sets too (the random tenth
# or the derived words, bench/g2p_bench.sh), from every stage and from the tuning, and writes
# data/g2p-scorer-SET.bin and its log instead: the judges that benchmark uses. Needs the
# build's g2p_train and g2p_candidates (and its modules, for the list of derived words); installs
# Debian's python3-torch when it is missing. Training is seeded and single-threaded.
#
# --tiny trains for a few seconds on a few hundred words into the work directory only (what
# the tests run, so that this script keeps working); --work keeps the intermediate files in
# DIR, and a stage whose results are there already (with the same settings) is not run again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tiny=0 work="" hold_out=none jobs=3 list_folds=0
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) tiny=1; shift ;;
    --hold-out)
      case "${2:-}" in tenth|derived) hold_out=$2 ;; *) echo "train-g2p-scorer: --hold-out takes tenth or derived" >&2; exit 2 ;; esac
      shift 2 ;;
    --work) work=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --list-folds)
      case "${2:-}" in [0-9]) list_folds=$2 ;; *) echo "train-g2p-scorer: --list-folds takes 0 to 9" >&2; exit 2 ;; esac
      shift 2 ;;
    -*) echo "train-g2p-scorer: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build_dir=$(cd "${1:-$root/build}" && pwd)
python=/usr/bin/python3
epochs=18 list_epochs=3 list_options=""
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
  [ "$list_folds" -gt 0 ] || list_folds=1  # every stage runs, however briefly
fi

say "== inputs (sha256)"
(cd "$work" && sha256sum dictionary derived.txt train.txt dev.txt) | tee -a "$log"
(cd "$root" && sha256sum scripts/g2p_scorer.py scripts/train-g2p-scorer.sh) | tee -a "$log"

say "== the n-gram model's candidates for the tuning words"
"$build_dir/g2p_train" --quiet --hold-out-list "$work/not-train.txt" "$work/dictionary" "$work/ngram-dev.model"
"$build_dir/g2p_candidates" "$work/ngram-dev.model" "$work/dev.txt" "$work/dev-candidates.tsv" 16
say "$(cut -f 1 "$work/dev-candidates.tsv" | uniq | wc -l) words, $(wc -l < "$work/dev-candidates.tsv") candidates"

if [ "$list_folds" -gt 0 ]; then
  say "== the n-gram models' candidates for the words of the listwise stage: $list_folds of 10 folds"
  if [ ! -s "$work/train-candidates-$list_folds.tsv" ]; then
    run "$python" "$root/scripts/g2p_scorer.py" folds "$work" --count "$list_folds"
    fold() {
      "$build_dir/g2p_train" --quiet --hold-out-list "$work/fold-$1-not-train.txt" "$work/dictionary" "$work/fold-$1.model" &&
        "$build_dir/g2p_candidates" "$work/fold-$1.model" "$work/fold-$1.txt" "$work/fold-$1.tsv" 16 &&
        rm "$work/fold-$1.model"
    }
    export -f fold
    export build_dir work
    seq 0 $((list_folds - 1)) | xargs -P "$jobs" -I{} bash -c 'fold {}'
    for i in $(seq 0 $((list_folds - 1))); do cat "$work/fold-$i.tsv"; done > "$work/train-candidates-$list_folds.part"
    mv "$work/train-candidates-$list_folds.part" "$work/train-candidates-$list_folds.tsv"
  fi
  say "$(cut -f 1 "$work/train-candidates-$list_folds.tsv" | uniq | wc -l) words, $(wc -l < "$work/train-candidates-$list_folds.tsv") candidates"
fi

# A stage is taken from the work directory only when it ran there with the same settings.
stage() {  # NAME LOG ARGS...: runs g2p_scorer.py NAME ARGS unless LOG shows it done so
  local stage_name=$1 stage_log=$2; shift 2
  if [ "$tiny" = 0 ] && [ -s "$work/$stage_log" ] && [ "$(cat "$work/$stage_log.args" 2>/dev/null)" = "$*" ] &&
     grep -q "^epoch $final_epoch:" "$work/$stage_log"; then
    say "(trained already in $work)"
    cat "$work/$stage_log" >> "$log"
  else
    rm -f "$work/$stage_log.args"
    OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" "$stage_name" "$work" "$@" 2>&1 |
      tee "$work/$stage_log" | tee -a "$log"
    echo "$*" > "$work/$stage_log.args"
  fi
}

say "== training"
if [ "$tiny" = 1 ]; then
  stage train train.log --epochs 1 --seconds 5 --threads 1 --list-folds "$list_folds"
else
  final_epoch=$epochs stage train train.log --epochs "$epochs" --threads 1 --list-folds "$list_folds"
fi

judge=scorer.pt
if [ "$list_folds" -gt 0 ]; then
  say "== choosing among the candidates"
  if [ "$tiny" = 1 ]; then
    stage listwise listwise.log "$work/train-candidates-$list_folds.tsv" --dev-candidates "$work/dev-candidates.tsv" \
      --list-folds "$list_folds" --epochs 1 --seconds 3
  else
    final_epoch=$list_epochs stage listwise listwise.log "$work/train-candidates-$list_folds.tsv" \
      --dev-candidates "$work/dev-candidates.tsv" --list-folds "$list_folds" --epochs "$list_epochs" $list_options
  fi
  judge=listwise.pt
fi

say "== tuning"
run env OPENBLAS_NUM_THREADS=1 "$python" "$root/scripts/g2p_scorer.py" tune "$work" "$work/dev-candidates.tsv" --threads 1 --model "$judge"

say "== the weights"
run "$python" "$root/scripts/g2p_scorer.py" pack "$work" "$work/$name.bin" --model "$judge"
if [ "$tiny" = 0 ]; then
  cp "$work/$name.bin" "$root/data/$name.bin.part"
  mv "$root/data/$name.bin.part" "$root/data/$name.bin"
  cp "$log" "$root/data/$name.log.part"
  mv "$root/data/$name.log.part" "$root/data/$name.log"
  echo "wrote data/$name.bin and data/$name.log"
fi
