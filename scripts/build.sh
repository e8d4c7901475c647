#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to cmake
# (-DTQ_TESTS=ON for the tests, -DTQ_BENCH=ON for the benchmarks' programs). The statically
# linked interpreter and libgdbm come from scripts/build-static-deps.sh, which the configure
# step runs: built on the first run and taken from its cache after that.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
# Empty, the two directories are asked of the cache anew, also in a build directory that holds
# older ones.
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_RUBY_DIR= -DTQ_GDBM_DIR= \
  "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
