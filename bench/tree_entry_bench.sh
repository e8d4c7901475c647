#!/usr/bin/env bash
# A 200 MB data entry of a packed program against the same file on the disk under ruby: the
# first open with a 16-byte read (of an entry nothing opened before), 20 opens that each read
# 16 bytes, the shared memory that those and 30 opens held at once add (the process's RssShmem
# and the machine's Shmem, from before the first open), 30 reads of 1 MB from the held ones,
# and a whole read of a second 200 MB entry. Each side runs under ../shared/tools/contain with
# 4 GB of memory.
#
#   bench/tree_entry_bench.sh [BUILD_DIR]      (default: build)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-build}" && pwd)
contain="$source_dir/../shared/tools/contain"
[ -x "$contain" ] || contain=/work/shared/tools/contain
mxpack="$build_dir/mxpack"
[ -x "$mxpack" ] || { echo "no $mxpack: run scripts/build.sh first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program/data"
head -c 200000000 /dev/urandom > "$work/program/data/big.bin"
head -c 200000000 /dev/urandom > "$work/program/data/whole.bin"
cat > "$work/program/big.rb" <<'RUBY'
big = "#{__dir__}/data/big.bin"
shmem = -> { File.read("/proc/self/status")[/RssShmem:\s+(\d+)/, 1].to_i / 1024 }
machine = -> { File.read("/proc/meminfo")[/^Shmem:\s+(\d+)/, 1].to_i / 1024 }
before = [shmem.(), machine.()]
t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
File.open(big) { |f| f.read(16) }
first = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t
t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
20.times { File.open(big) { |f| f.read(16) } }
opens = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t
held = Array.new(30) { File.open(big).tap { |f| f.read(16) } }
after = [shmem.(), machine.()]
t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
sum = held.sum { |f| f.read(1 << 20).bytesize }
reads = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t
t = Process.clock_gettime(Process::CLOCK_MONOTONIC)
whole = File.binread("#{__dir__}/data/whole.bin").bytesize
read_whole = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t
printf("first open + 16 bytes %7.2f ms   20 opens + 16-byte reads %7.1f ms   20 + 30 held: " \
       "+%d MB own shared memory, machine's +%d MB   30 reads of 1 MB %6.1f ms (%d bytes)   " \
       "whole read %6.1f ms (%d bytes)\n",
       first * 1000, opens * 1000, after[0] - before[0], after[1] - before[1], reads * 1000, sum,
       read_whole * 1000, whole)
RUBY
(cd "$work/program" && "$mxpack" -o "$work/big" big.rb --add data > /dev/null)
printf '%-8s ' ruby
"$contain" -m 4096 -t 120 -- ruby "$work/program/big.rb"
printf '%-8s ' packed
(cd "$work" && "$contain" -m 4096 -t 120 -- "$work/big")
