#!/usr/bin/env bash
# Start-up time of the packed application: `tonquill` with no arguments boots the interpreter,
# checks the whole archive's checksum, runs the startup script and exits 0; `tonquill --version`
# also loads the option parser. Measured against the bare interpreter (`ruby --disable-gems -e
# 0`) in alternating runs (ruby, tonquill, tonquill, ruby, ...), so that a machine that gets
# busier or quieter meanwhile weighs on both alike. The target: the median of the no-argument
# start at most 1.2 times the interpreter's.
# With valgrind installed, also the instructions of one run of each (steady where times move).
#
#   bench/startup_bench.sh [BUILD_DIR]      (default: build; RUNS pairs, default 300)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
app="$build_dir/tonquill"
[ -x "$app" ] || { echo "no $app: run scripts/build.sh first" >&2; exit 2; }

# An empty working directory: no input files, so no action runs and nothing is written.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The run must be the one measured: status 0, no output at all.
out=$("$app" 2>&1) || { echo "tonquill exited with status $?: $out" >&2; exit 1; }
[ -z "$out" ] || { echo "tonquill wrote output: $out" >&2; exit 1; }

status=0
ruby - "$app" "${RUNS:-300}" <<'RUBY' || status=$?
app, runs = ARGV[0], Integer(ARGV[1])
commands = {
  "ruby --disable-gems -e 0" => %w[ruby --disable-gems -e 0],
  "tonquill (no arguments)" => [app],
  "tonquill --version" => [app, "--version"],
}
clock = -> { Process.clock_gettime(Process::CLOCK_MONOTONIC) }
# Wall seconds and processor seconds (user + system) of one run.
run = lambda do |cmd|
  before = Process.times
  started = clock.()
  pid = Process.spawn(*cmd, in: File::NULL, out: File::NULL, err: File::NULL)
  Process.wait(pid)
  wall = clock.() - started
  after = Process.times
  [wall, (after.cutime + after.cstime) - (before.cutime + before.cstime)]
end
names = commands.keys
10.times { names.each { |name| run.(commands[name]) } }
walls = Hash.new { |h, k| h[k] = [] }
cpus = Hash.new(0.0)
runs.times do |i|
  (i.even? ? names : names.reverse).each do |name|
    wall, cpu = run.(commands[name])
    walls[name] << wall
    cpus[name] += cpu
  end
end
median = ->(xs) { s = xs.sort; (s[(s.size - 1) / 2] + s[s.size / 2]) / 2 }
base = median.(walls[names[0]])
names.each do |name|
  m = median.(walls[name])
  printf("%-26s median %6.2f ms  (%.2fx)  processor time %6.2f ms per run\n",
         name, m * 1000, m / base, cpus[name] / runs * 1000)
end
ratio = median.(walls[names[1]]) / base
printf("no-argument start: %.2f times the interpreter's median over %d alternating runs " \
       "(target: at most 1.20)\n", ratio, runs)
exit(ratio <= 1.2 ? 0 : 3)
RUBY

if command -v valgrind >/dev/null; then
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
              sed -n 's/.*Collected : *//p'; }
  ruby_ir=$(count ruby --disable-gems -e 0)
  app_ir=$(count "$app")
  version_ir=$(count "$app" --version)
  awk -v r="$ruby_ir" -v a="$app_ir" -v v="$version_ir" 'BEGIN {
    printf "instructions (valgrind): ruby %.1f M, tonquill %.1f M (%.2fx), tonquill --version %.1f M (%.2fx)\n",
           r / 1e6, a / 1e6, a / r, v / 1e6, v / r }'
fi
exit $status
