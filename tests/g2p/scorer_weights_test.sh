#!/usr/bin/env bash
# The judge's committed weights are the ones their training logs describe: each
# data/g2p-scorer*.bin has the size and SHA-256 its log's "pack:" line gives, and each log
# names the inputs it was trained from.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
checked=0 failed=0
for weights in "$root"/data/g2p-scorer*.bin; do
  log=${weights%.bin}.log
  name=$(basename "$weights")
  if [ ! -f "$log" ]; then
    echo "FAIL $name: no training log beside it"; failed=$((failed + 1)); continue
  fi
  read -r _ size _ _ hash < <(grep '^pack: ' "$log" | tail -n 1)
  actual_hash=$(sha256sum "$weights" | cut -d ' ' -f 1)
  actual_size=$(wc -c < "$weights")
  if [ "$hash" != "$actual_hash" ] || [ "$size" != "$actual_size" ]; then
    echo "FAIL $name: $actual_size bytes, sha256 $actual_hash; its log says $size bytes, sha256 $hash"
    failed=$((failed + 1)); continue
  fi
  for input in dictionary train.txt dev.txt scripts/g2p_scorer.py; do
    grep -q "^[0-9a-f]\{64\}  $input\$" "$log" ||
      { echo "FAIL $name: its log gives no hash of $input"; failed=$((failed + 1)); continue 2; }
  done
  # The dictionary it was trained on is the bundled one.
  dictionary_hash=$(sha256sum "$root/data/cmudict-0.7a" | cut -d ' ' -f 1)
  grep -q "^$dictionary_hash  dictionary\$" "$log" ||
    { echo "FAIL $name: trained on another dictionary than data/cmudict-0.7a"; failed=$((failed + 1)); continue; }
  echo "ok $name"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "FAIL no weights under data/"; failed=$((failed + 1)); }
echo "$checked passed, $failed failed"
[ "$failed" -eq 0 ]
