#!/usr/bin/env bash
# Builds the Windows executables (mxcore.exe, mxpack.exe, tonquill.exe) and their modules into
# BUILD_DIR (default: build-win) with mingw-w64. Extra arguments go to cmake. It packs with the
# Linux build's mxpack and takes its trained guessing model, so the Linux build
# (HOST_BUILD_DIR, default: build) comes first. The cross-built interpreter and libgdbm come
# from scripts/build-static-deps.sh --mingw (run by the configure step), built on the first run
# and cached after that.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build-win}"
host_dir="${HOST_BUILD_DIR:-build}"
if [ ! -x "$host_dir/mxpack" ]; then
  echo "build-win: no Linux build in $host_dir: run scripts/build.sh first" >&2
  exit 1
fi
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_RUBY_DIR= -DTQ_GDBM_DIR= \
  -DTQ_HOST_BUILD_DIR="$(cd "$host_dir" && pwd)" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
