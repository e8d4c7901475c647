#!/usr/bin/env bash
# Every test: builds, runs the fuzz targets for a bounded time, runs the launcher's tests under
# AddressSanitizer, then the whole suite (unit and end-to-end) on the normal build.
# FUZZ_SECONDS (default 45) bounds each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

echo "== build"
BUILD_DIR=build scripts/build.sh

echo "== fuzz targets"
TQ_MXPACK=build/mxpack tests/fuzz/run.sh "${FUZZ_SECONDS:-45}"

echo "== launcher tests under AddressSanitizer"
BUILD_DIR=build-asan scripts/build.sh -DTQ_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j2 \
  -R '^(unit\.|e2e\.(launcher|packer|require|module|moxel)_)'

echo "== all tests"
ctest --test-dir build --output-on-failure -j2
