#!/usr/bin/env bash
# Start-up time of the packed application: `tonquill` with no arguments boots the interpreter,
# loads every companion script with its libraries and its four extension modules from memory,
# and exits 0.
# Measured side by side with the bare interpreter (`ruby --disable-gems -e 0`); the target is a
# median within 10 ms of it.
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: build)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
app="$build_dir/tonquill"
[ -x "$app" ] || { echo "no $app: run scripts/build.sh first" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

# An empty working directory: no input files, so no action runs and nothing is written.
work=$(mktemp -d)
results=$(mktemp)
trap 'rm -rf "$work" "$results"' EXIT
cd "$work"

# The run must be the one measured: status 0, no output at all.
out=$("$app" 2>&1) || { echo "tonquill exited with status $?: $out" >&2; exit 1; }
[ -z "$out" ] || { echo "tonquill wrote output: $out" >&2; exit 1; }

hyperfine --style basic --warmup 5 --min-runs 50 -N \
  --export-json "$results" \
  -n "ruby --disable-gems -e 0" "ruby --disable-gems -e 0" \
  -n "tonquill (no arguments)" "$app"

ruby -rjson -e '
  r = JSON.parse(File.read(ARGV[0]))["results"]
  ruby, app = r.map { |x| x["median"] * 1000 }
  # Processor time (user + system, means) moves less than wall time on a shared machine.
  ruby_cpu, app_cpu = r.map { |x| (x["user"] + x["system"]) * 1000 }
  printf("median: ruby %.1f ms, tonquill %.1f ms, difference %+.1f ms (target: at most +10.0 ms)\n",
         ruby, app, app - ruby)
  printf("processor time: ruby %.1f ms, tonquill %.1f ms, difference %+.1f ms\n",
         ruby_cpu, app_cpu, app_cpu - ruby_cpu)
  exit(app - ruby <= 10.0 ? 0 : 3)
' "$results"
