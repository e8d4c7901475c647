#!/bin/sh
# Builds "ProDic" from the whole bundled dictionary with `tonquill -m`, side by side with
# bench/dict_floor (the same GDBM calls in plain C++), several runs each in turn, and prints the
# medians of wall time, CPU time (user + system) and peak memory, and the builder/floor ratios.
# The two files must come out byte for byte the same, or the comparison means nothing.
#
#   bench/dict_bench.sh [BUILD_DIR]        RUNS=5 by default; ALTERNATIVES=1 also times the
#                                          floor with memory mapping on and with a fixed cache
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
runs=${RUNS:-5}
tonquill=$build/tonquill
floor=$build/bench/dict_floor
timer=/usr/bin/time

for f in "$tonquill" "$floor" "$timer"; do
  if [ ! -x "$f" ]; then
    echo "dict_bench: $f is missing (run scripts/build.sh -DTQ_BENCH=ON)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tq-dict-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cp "$root/data/cmudict-0.7a" "$work/c0.6"

# measure NAME COMMAND...: one run in $work from an absent ProDic; appends
# "wall cpu maxrss_kb" to $work/NAME.times. The builder's progress bar goes to a file.
measure() {
  name=$1
  shift
  rm -f "$work/ProDic"
  (cd "$work" && "$timer" -o "$work/time.out" -f "%e %U %S %M" "$@" 2>"$work/stderr.out") || true
  if [ ! -s "$work/ProDic" ]; then
    echo "dict_bench: $name produced no ProDic:" >&2
    cat "$work/stderr.out" "$work/time.out" >&2
    exit 1
  fi
  awk '/^[0-9]/ { printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.out" >>"$work/$name.times"
}

# median FILE COLUMN
median() {
  sort -n -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

i=0
while [ "$i" -lt "$runs" ]; do
  measure builder "$tonquill" -m
  mv "$work/ProDic" "$work/ProDic.builder"
  measure floor "$floor"
  if [ "${ALTERNATIVES:-0}" = 1 ]; then
    measure floor_mmap "$floor" --mmap
    measure floor_cache1000 "$floor" --cache 1000
  fi
  i=$((i + 1))
done

measure floor "$floor"
if cmp -s "$work/ProDic.builder" "$work/ProDic"; then same=yes; else same=NO; fi

printf '%-16s %10s %10s %12s   (medians of %d runs)\n' "" "wall s" "cpu s" "peak KB" "$runs"
for name in builder floor floor_mmap floor_cache1000; do
  [ -f "$work/$name.times" ] || continue
  printf '%-16s %10s %10s %12s\n' "$name" "$(median "$work/$name.times" 1)" \
    "$(median "$work/$name.times" 2)" "$(median "$work/$name.times" 3)"
done
awk -v bw="$(median "$work/builder.times" 1)" -v fw="$(median "$work/floor.times" 1)" \
    -v bc="$(median "$work/builder.times" 2)" -v fc="$(median "$work/floor.times" 2)" \
    'BEGIN { printf "ratio builder/floor: wall %.2fx, cpu %.2fx (target 1.1x)\n", bw / fw, bc / fc }'
echo "same ProDic bytes: $same ($(wc -c <"$work/ProDic") bytes)"
