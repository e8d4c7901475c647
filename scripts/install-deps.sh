#!/usr/bin/env bash
# Installs the Debian packages a build needs: `build` (default) for building and running,
# `test` for the whole test suite as well, `bench` for the benchmarks as well.
set -euo pipefail

# The build compiles the interpreter and libgdbm from Debian's source packages
# (scripts/build-static-deps.sh): dpkg-dev unpacks them, the rest builds them.
build_packages=(g++ cmake make pkg-config dpkg-dev autoconf automake bison ruby3.1 zlib1g-dev
  libyaml-dev libcrypt-dev)
# Tests also build modules the way Debian builds them, against its shared interpreter, and pack
# a real gem's program (kramdown with rouge) with mxpack.
test_packages=(ruby3.1-dev libruby3.1 libgtest-dev ruby-minitest clang clang-format
  libclang-rt-14-dev chromium kramdown ruby-kramdown ruby-rouge)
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
