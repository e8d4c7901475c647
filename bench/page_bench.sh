#!/usr/bin/env bash
# The page against its floor: `tonquill -t 60` on the 1.25 MB licence-text article
# (bench/licence_article.sh) against bench/page_floor, a C++ program that reads the same ProDic
# through the same library calls and writes the same page bytes (checked with cmp first).
# Runs alternate (tonquill, floor, floor, tonquill, ...); medians of wall time and the mean
# processor time of each. The target: tonquill's median at most 3 times the floor's.
#
#   bench/page_bench.sh [BUILD_DIR]      (default: build; RUNS pairs, default 21)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build}" && pwd)
tonquill="$build_dir/tonquill"
floor="$build_dir/bench/page_floor"
for tool in "$tonquill" "$floor"; do
  [ -x "$tool" ] || { echo "page_bench: no $tool (scripts/build.sh -DTQ_BENCH=ON)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$root/bench/licence_article.sh" > article.txt
"$root/bench/bundled_dictionary.sh" "$tonquill"

"$tonquill" -t 60 > page.html 2>/dev/null || true   # every action ends with status 1
"$floor" 60 > floor.html
cmp page.html floor.html || { echo "page_bench: the floor's page differs" >&2; exit 1; }
printf "article: %d bytes; page: %d bytes, the same from both\n" \
  "$(wc -c < article.txt)" "$(wc -c < page.html)"

ruby - "$tonquill" "$floor" "${RUNS:-21}" <<'RUBY'
tonquill, floor, runs = ARGV[0], ARGV[1], Integer(ARGV[2])
commands = { "tonquill -t 60" => [tonquill, "-t", "60"], "page_floor 60" => [floor, "60"] }
run = lambda do |cmd|
  before = Process.times
  started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  Process.wait(Process.spawn(*cmd, out: File::NULL, err: File::NULL))
  wall = Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
  after = Process.times
  [wall, (after.cutime + after.cstime) - (before.cutime + before.cstime)]
end
names = commands.keys
2.times { names.each { |n| run.(commands[n]) } }
walls = Hash.new { |h, k| h[k] = [] }
cpus = Hash.new(0.0)
runs.times do |i|
  (i.even? ? names : names.reverse).each do |n|
    wall, cpu = run.(commands[n])
    walls[n] << wall
    cpus[n] += cpu
  end
end
median = ->(xs) { s = xs.sort; (s[(s.size - 1) / 2] + s[s.size / 2]) / 2 }
names.each do |n|
  printf("%-16s median %7.1f ms, processor time %7.1f ms per run\n", n, median.(walls[n]) * 1000,
         cpus[n] / runs * 1000)
end
ratio = median.(walls[names[0]]) / median.(walls[names[1]])
printf("page: %.2f times the floor (median of %d alternating runs; target: at most 3.00); " \
       "processor time %.2f times\n", ratio, runs, cpus[names[0]] / cpus[names[1]])
exit(ratio <= 3.0 ? 0 : 3)
RUBY
