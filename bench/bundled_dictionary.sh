#!/usr/bin/env bash
# Builds, in the current directory, the ProDic that the benchmarks run against: TONQUILL's
# `-m` on the bundled CMU dictionary (or the source file given second). Every action of the
# tool ends with status 1, so what it wrote is what tells.
#
# usage: bench/bundled_dictionary.sh TONQUILL [SOURCE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cp "${2:-$root/data/cmudict-0.7a}" c0.6
"$1" -m >/dev/null 2>&1 || true
[ -s ProDic ] || { echo "$(basename "$0"): the dictionary was not built" >&2; exit 1; }
