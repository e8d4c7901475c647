#!/usr/bin/env bash
# Installs the Debian packages a build needs: `build` (default) for building and running,
# `test` for the whole test suite as well, `bench` for the benchmarks as well.
set -euo pipefail

build_packages=(g++ cmake make pkg-config ruby3.1 ruby3.1-dev libruby3.1 libgdbm-dev zlib1g-dev)
test_packages=(libgtest-dev ruby-minitest clang libclang-rt-14-dev chromium)
bench_packages=(espeak-ng hyperfine time)

packages=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  test) packages+=("${test_packages[@]}") ;;
  bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
