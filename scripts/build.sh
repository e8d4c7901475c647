#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra arguments go to cmake. The
# statically linked interpreter and libgdbm come from scripts/build-static-deps.sh, built on
# the first run and taken from its cache after that.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
deps=$(scripts/build-static-deps.sh)
ruby_dir=$(sed -n 's/^ruby=//p' <<<"$deps")
gdbm_dir=$(sed -n 's/^gdbm=//p' <<<"$deps")
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_RUBY_DIR="$ruby_dir" \
  -DTQ_GDBM_DIR="$gdbm_dir" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
