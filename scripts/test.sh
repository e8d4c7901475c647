#!/usr/bin/env bash
# Every test: runs the main job on a build that sees only the build packages, builds with
# warnings as errors and checks that a second build does nothing, builds
# the Windows executables, runs the fuzz targets for a bounded time, runs the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the whole suite (unit and end-to-end,
# and the Windows build's under Wine) on the normal build. FUZZ_SECONDS (default 30) bounds
# each fuzz target. The Windows build goes on beside the Linux build with the tests, and the
# whole suite in the background from the moment its builds are there, beside the fuzz and
# sanitizer stages; each is reported in its place. ctest runs as many tests at once as the
# machine has cores (CTEST_PARALLEL_LEVEL overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# What the stages leave behind, removed on the way out, and the stages that run in the
# background, each in a process group of its own, stopped whole when a stage fails first.
scratch=()
background=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local group
  for group in "${background[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  for group in "${background[@]}"; do wait "$group" 2>/dev/null || true; done
  rm -rf "${scratch[@]}"
}
trap cleanup EXIT

# start_stage LOG COMMAND...: runs COMMAND in the background, its output to LOG; its id in
# $started.
start_stage() {
  local log=$1
  shift
  set -m
  "$@" < /dev/null > "$log" 2>&1 &
  started=$!
  set +m
  background+=("$started")
}
# finish_stage ID LOG: waits for the stage, prints its output, and fails as it failed.
finish_stage() {
  local status=0 group rest=()
  wait "$1" || status=$?
  for group in "${background[@]}"; do [ "$group" = "$1" ] || rest+=("$group"); done
  background=("${rest[@]}")
  cat "$2"
  return "$status"
}

scripts/install-deps.sh test

echo "== layout"
# The C++ tree as .clang-format lays it out.
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror

echo "== the main job with the build packages alone"
# The README's main command, configured as on a machine where only the build packages are
# installed: no tests, and CMake finds neither GoogleTest nor pkg-config (through which the
# tests find Debian's shared interpreter). The tests are turned on in the same build directory
# next, which leaves the product's objects as they are.
main_job=$(mktemp -d)
scratch+=("$main_job")
BUILD_DIR=build OUT_DIR="$main_job" scripts/run.sh -DTQ_WERROR=ON -DTQ_TESTS=OFF \
  -DTQ_BENCH=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON

# The normal build runs the Windows build's tests too.
linux_options=(-DTQ_WERROR=ON -DTQ_TESTS=ON -DTQ_BENCH=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=OFF
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=OFF "-DTQ_WIN_BUILD_DIR=$PWD/build-win")

# The Windows build packs with build/mxpack and takes build/'s guessing model, which the build
# with the tests leaves as they are: it goes on beside that build and the second one, and that
# they were left as they were is checked after.
host_files=(build/mxpack build/ext/g2p/g2p.model)
host_before=$(stat -c '%n %s %.9Y' "${host_files[@]}")
win_log=$(mktemp)
scratch+=("$win_log")
start_stage "$win_log" env BUILD_DIR=build-win HOST_BUILD_DIR=build scripts/build-win.sh \
  -DTQ_WERROR=ON -DTQ_TESTS=ON
win_build=$started

echo "== build"
BUILD_DIR=build scripts/build.sh "${linux_options[@]}"

echo "== a second build does nothing"
# Whatever a build makes (objects, libraries, executables, modules, the packed application)
# must be left alone; only CMake's and make's own records may be rewritten.
stamp=$(mktemp)
scratch+=("$stamp")
BUILD_DIR=build scripts/build.sh "${linux_options[@]}" > /dev/null
rebuilt=$(find build -newer "$stamp" -type f \( -name '*.o' -o ! -path '*/CMakeFiles/*' \) \
  ! -name Makefile ! -name '*.cmake')
if [ -n "$rebuilt" ]; then
  echo "the second build made again:" >&2
  echo "$rebuilt" >&2
  exit 1
fi

echo "== Windows build"
finish_stage "$win_build" "$win_log"
if [ "$(stat -c '%n %s %.9Y' "${host_files[@]}")" != "$host_before" ]; then
  echo "the build with the tests made again what the Windows build took from it:" >&2
  echo "$host_before" >&2
  exit 1
fi

# The whole suite on the normal build, from now on in the background; the Wine tests, the
# longest chain, start first.
all_log=$(mktemp)
scratch+=("$all_log")
start_stage "$all_log" ctest --test-dir build --output-on-failure -j"$jobs"
all_tests=$started

echo "== fuzz targets"
TQ_MXPACK=build/mxpack tests/fuzz/run.sh "${FUZZ_SECONDS:-30}"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan scripts/build.sh -DTQ_SANITIZE=ON -DTQ_WERROR=ON -DTQ_TESTS=ON
# Every process of every test writes its sanitizer reports to files here, so that a report
# fails this stage even where the test itself only looks at the exit status. What the
# executables link is not tested here: the sanitizers' runtimes are shared libraries.
reports=$(mktemp -d)
scratch+=("$reports")
chmod 1777 "$reports"  # the tests that drop root privileges write here too
# The interpreter gives each of its threads a signal stack of its own, from its heap; the
# sanitizer's own, which it would unmap as the thread ends, stays off.
ASAN_OPTIONS="detect_leaks=0:use_sigaltstack=0:log_path=$reports/asan" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^e2e\.self_contained_test$'
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  exit 1
fi

echo "== all tests"
finish_stage "$all_tests" "$all_log"
