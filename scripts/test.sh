#!/usr/bin/env bash
# Every test: runs the main job on a build that sees only the build packages, builds with
# warnings as errors and checks that a second build does nothing, builds
# the Windows executables, runs the fuzz targets for a bounded time, runs the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the whole suite (unit and end-to-end,
# and the Windows build's under Wine) on the normal build. FUZZ_SECONDS (default 30) bounds
# each fuzz target. The whole suite runs in the background from the moment its builds are
# there, beside the fuzz and sanitizer stages, and is reported last; ctest runs as many tests
# at once as the machine has cores (CTEST_PARALLEL_LEVEL overrides).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# What the stages leave behind, removed on the way out, and the whole suite's ctest, stopped
# with the processes it started when a stage fails first.
scratch=()
all_tests=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [ -n "$all_tests" ]; then
    kill -TERM -- "-$all_tests" 2>/dev/null || true
    wait "$all_tests" 2>/dev/null || true
  fi
  rm -rf "${scratch[@]}"
}
trap cleanup EXIT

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
BUILD_DIR=build-win HOST_BUILD_DIR=build scripts/build-win.sh -DTQ_WERROR=ON -DTQ_TESTS=ON

# The whole suite on the normal build, from now on in the background, in a process group of its
# own (so that it can be stopped whole); the Wine tests, the longest chain, start first.
all_log=$(mktemp)
scratch+=("$all_log")
set -m
ctest --test-dir build --output-on-failure -j"$jobs" < /dev/null > "$all_log" 2>&1 &
all_tests=$!
set +m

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
ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^e2e\.self_contained_test$'
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  exit 1
fi

echo "== all tests"
status=0
wait "$all_tests" || status=$?
all_tests=""
cat "$all_log"
exit "$status"
