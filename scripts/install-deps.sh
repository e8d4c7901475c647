#!/usr/bin/env bash
# Installs the Debian packages a build needs: `build` (default) for building and running,
# `win` for the Windows build and running it under Wine as well, `test` for the whole test suite
# (the Windows build's included), `bench` for the benchmarks as well.
set -euo pipefail

# The build compiles the interpreter and libgdbm from Debian's source packages
# (scripts/build-static-deps.sh): dpkg-dev unpacks them, the rest builds them.
build_packages=(g++ cmake make pkg-config dpkg-dev autoconf automake bison ruby3.1 zlib1g-dev
  libyaml-dev libcrypt-dev)
# Tests also build modules the way Debian builds them, against its shared interpreter, and pack
# a real gem's program (kramdown with rouge) with mxpack, a gem whose module needs a system
# library (sqlite3, 43 kB beside the libsqlite3 the machine has), and a gem wrapper that
# RubyGems installs (rake); msgpack and ffi, native gems RubyGems must see as built.
test_packages=(ruby3.1-dev libruby3.1 libgtest-dev ruby-minitest clang clang-format
  libclang-rt-14-dev chromium kramdown ruby-kramdown ruby-rouge ruby-sqlite3 rake ruby-msgpack
  ruby-ffi)
bench_packages=(espeak-ng hyperfine time valgrind parallel ruby-nokogiri)
# The Windows build: mingw-w64 cross-compilers, its zlib, and Wine to run the result.
win_packages=(gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine64 locales)

packages=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  win) packages+=("${win_packages[@]}") ;;
  test) packages+=("${test_packages[@]}" "${win_packages[@]}") ;;
  bench) packages+=("${test_packages[@]}" "${win_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: $0 [build|win|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Wine takes the user's language from the system locale: the Japanese messages of the Windows
# build need a Japanese one.
case "${1:-build}" in
  win | test | bench)
    if ! locale -a 2>/dev/null | grep -qi '^ja_JP\.utf-\?8$'; then
      echo "Making the locale ja_JP.UTF-8"
      $sudo localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
    fi ;;
esac
