#!/usr/bin/env bash
# Builds, once, what the executable links statically and Debian ships in no usable static form:
#   - the Ruby interpreter as a static library with its encodings, transcoders and the chosen
#     compiled extensions linked in (Debian has no static libruby);
#   - libgdbm as position-independent code, so that gdbm.so can carry it (Debian's libgdbm.a
#     is not).
# Both come from Debian's own source packages (`apt-get source`, Debian's patches applied) and
# are built into a cache directory outside the checkout, one directory per source version and
# set of options; a finished build there is reused as it is.
#
# Prints the two install prefixes on standard output as "ruby=DIR" and "gdbm=DIR"; progress and
# errors go to standard error. TQ_CACHE_DIR overrides the cache (default ~/.cache/tonquill).
#
# With --mingw, the same for 64-bit Windows, cross-built with mingw-w64 from the same sources
# (cached under keys of their own): the interpreter with its extensions and encodings linked
# in, an import library that modules link against, and libgdbm over the Windows C runtime
# (scripts/mingw/gdbm_compat.*). zlib is Debian's libz-mingw-w64-dev.
#
# Sourced rather than run, it only defines its functions (the tests drive them so).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

cache_root="${TQ_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tonquill}"
jobs="$(nproc)"

# Extensions left out of the interpreter, and why:
#   openssl, readline - they drag in the TLS and terminal libraries (libssl, libedit/ncurses);
#   fiddle            - a foreign-function interface over libffi, which no packed program needs;
#   -test-/*          - the interpreter's own test fixtures.
# Ruby's bignums use its own arithmetic instead of libgmp.
ruby_options=(--disable-shared --with-static-linked-ext --disable-install-doc --disable-install-rdoc
  --without-gmp --disable-dtrace debugflags=-g0
  "--with-out-ext=openssl,readline,fiddle,-test-/*")
gdbm_options=(--disable-shared --enable-static --with-pic --without-readline --disable-nls
  --enable-libgdbm-compat=no)

# The Windows interpreter leaves out, beside the above, what has no Windows form (pty, syslog,
# etc) and the OLE automation binding (win32ole), which would make every start load the system's
# COM libraries for nothing.
mingw_host=x86_64-w64-mingw32
mingw_ruby_options=(--host=$mingw_host --disable-shared --with-static-linked-ext
  --disable-install-doc --disable-install-rdoc --without-gmp --disable-dtrace debugflags=-g0
  "--with-out-ext=openssl,readline,fiddle,-test-/*,pty,syslog,etc,win32ole")
# libgdbm's sources for the Windows build: what the binding needs (no dump, export, load and
# import, which need POSIX user and network headers), with a 64-bit off_t as on Linux, so the
# database file is the same on both systems.
mingw_gdbm_sources=(gdbmclose gdbmcount gdbmdelete gdbmerrno gdbmexists gdbmfdesc gdbmfetch
  gdbmopen gdbmreorg gdbmseq gdbmsetopt gdbmstore gdbmsync avail base64 bucket falloc findkey
  fullio hash lock mmap recover update version)
mingw_gdbm_configure=(--host=$mingw_host --disable-shared --enable-static --without-readline
  --disable-nls --enable-libgdbm-compat=no --disable-memory-mapped-io)
mingw_gdbm_options=("${mingw_gdbm_configure[@]}" "sources ${mingw_gdbm_sources[*]}"
  "compat $(cat "$here/mingw/gdbm_compat.h" "$here/mingw/gdbm_compat.c" | sha256sum)")

say() { echo "build-static-deps: $*" >&2; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# A deb-src entry for every deb entry of the machine's sources, so `apt-get source` reaches the
# same Debian archive the packages come from.
ensure_source_entries() {
  local known
  known=$(apt-cache showsrc ruby3.1 2>/dev/null || true)
  case "$known" in *"Version:"*) return ;; esac
  say "adding source entries for the machine's Debian archive"
  local list=/etc/apt/sources.list.d/tonquill-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee "$list.sources" >/dev/null
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $sudo tee "$list.list" >/dev/null
  fi
  $sudo apt-get update -qq
}

# The source versions Debian offers for a package, newest first.
source_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -Vr -u
}

# Raised whenever the steps below change what a cached build holds.
recipe=1
options_key() { printf '%s\n' "recipe $recipe" "$@" | sha256sum | cut -c1-12; }

# fetch_source PACKAGE VERSION DIR: unpacks the Debian source package into DIR/src.
fetch_source() {
  local package=$1 version=$2 dir=$3
  rm -rf "$dir/fetch" && mkdir -p "$dir/fetch"
  (cd "$dir/fetch" && apt-get source -qq "$package=$version" >/dev/null 2>"$dir/fetch.log") || return 1
  local unpacked
  unpacked=$(find "$dir/fetch" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$unpacked" ] || return 1
  rm -rf "$dir/src" && mv "$unpacked" "$dir/src" && rm -rf "$dir/fetch"
}

build_ruby() {
  local dir=$1
  say "configuring the interpreter in $dir"
  (cd "$dir/src" && autoreconf --install >/dev/null 2>&1)
  rm -rf "$dir/obj" && mkdir -p "$dir/obj"
  (cd "$dir/obj" && "$dir/src/configure" --prefix="$dir/install" "${ruby_options[@]}" \
    >"$dir/configure.log" 2>&1) || { say "configure failed, see $dir/configure.log"; return 1; }
  say "building the interpreter (a few minutes)"
  (cd "$dir/obj" && make -j"$jobs" >"$dir/make.log" 2>&1 && make install >>"$dir/make.log" 2>&1) ||
    { say "make failed, see $dir/make.log"; return 1; }
  collect_ruby_link "$dir"
}

# Gathers what linking the interpreter into an executable takes, as its own static `ruby` is
# linked: the extension and encoding init objects and archives, the interpreter library, and
# the libraries they need, static but for glibc's (link.txt, one argument a line); the names of
# the built-in extension libraries (extensions.txt); and the interpreter's C API (exports.txt:
# the global symbols its library makes visible).
collect_ruby_link() {
  local dir=$1 obj=$1/obj lib=$1/link
  rm -rf "$lib" && mkdir -p "$lib"
  cp "$obj"/libruby*-static.a "$lib/libruby-static.a"
  # The executable takes the whole library, so that every function of the C API is there for
  # the modules it loads; the stand-ins for absent extension and encoding tables must go, as
  # the real tables (extinit.o, encinit.o) are linked.
  ar d "$lib/libruby-static.a" dmyext.o dmyenc.o
  cp "$obj/ext/extinit.o" "$obj/enc/encinit.o" "$obj/enc/libenc.a" "$obj/enc/libtrans.a" "$lib/"
  local archives=() archive name
  while IFS= read -r archive; do
    name=${archive#"$obj/ext/"}
    name=ext-${name//\//-}
    cp "$archive" "$lib/$name"
    archives+=("$lib/$name")
  done < <(find "$obj/ext" -name '*.a' | sort)
  local libs word seen=" "
  libs="$(sed -n 's/^EXTLIBS *= *//p' "$obj/exts.mk") $(sed -n 's/^MAINLIBS *= *//p' "$obj/Makefile")"
  {
    echo "$lib/extinit.o"
    echo "$lib/encinit.o"
    printf '%s\n' "${archives[@]}"
    echo "$lib/libenc.a"
    echo "$lib/libtrans.a"
    echo "$lib/libruby-static.a"
    for word in $libs; do
      case "$seen" in *" $word "*) continue ;; esac
      seen="$seen$word "
      case "$word" in
        -lm | -lc | -lpthread | -lrt | -ldl) echo "$word" ;;  # glibc's own
        -l*) echo "-l:lib${word#-l}.a" ;;
        *) echo "$word" ;;
      esac
    done
  } >"$lib/link.txt"
  # The names `require` knows the built-in extension libraries by, as extinit.c registers them.
  sed -n 's/^ *init(Init_[A-Za-z0-9_]*, "\(.*\)");$/\1/p' "$obj/ext/extinit.c" | sort >"$lib/extensions.txt"
  readelf -Ws "$lib/libruby-static.a" |
    awk '$5 == "GLOBAL" && $6 == "DEFAULT" && $7 != "UND" && ($4 == "FUNC" || $4 == "OBJECT") { print $8 }' |
    sort -u >"$lib/exports.txt"
}

# The Windows interpreter: its makefile's own static ruby.exe does not link (no Init_enc), and
# neither does the export file it makes on the way (ruby.exp, through dllwrap, whose option
# -mno-cygwin this compiler refuses), so only the library, the extensions, the encodings and the
# export list are made, with ruby.exp made empty; the launcher links them itself.
mingw_make() {
  make -f GNUmakefile -f <(printf '$(RUBY_EXP):\n\t@touch $@\n') "$@"
}

# make_variable DIR MAKEFILE NAME: the value of a make variable, as make expands it.
make_variable() {
  printf 'tq-print-variable:\n\t@echo $(%s)\n' "$3" | make -s -C "$1" -f "$2" -f - tq-print-variable
}

build_ruby_mingw() {
  local dir=$1
  say "configuring the Windows interpreter in $dir"
  (cd "$dir/src" && autoreconf --install >/dev/null 2>&1)
  rm -rf "$dir/obj" && mkdir -p "$dir/obj"
  (cd "$dir/obj" && "$dir/src/configure" --prefix="$dir/install" "${mingw_ruby_options[@]}" \
    >"$dir/configure.log" 2>&1) || { say "configure failed, see $dir/configure.log"; return 1; }
  say "building the Windows interpreter (a few minutes)"
  (cd "$dir/obj" && mingw_make -j"$jobs" main >"$dir/make.log" 2>&1 &&
    mingw_make -j"$jobs" ext/extinit.o enc/encinit.o >>"$dir/make.log" 2>&1) ||
    { say "make failed, see $dir/make.log"; return 1; }
  collect_ruby_link_mingw "$dir"
}

# As collect_ruby_link, for the Windows interpreter; its C API (exports.txt) comes from the
# interpreter's own export list, its data marked DATA, and an import library made of it
# (libruby-import.a) names the interpreter's DLL as the interpreter's own would.
collect_ruby_link_mingw() {
  local dir=$1 obj=$1/obj lib=$1/link
  rm -rf "$lib" && mkdir -p "$lib"
  local so_name
  so_name=$(make_variable "$obj" Makefile RUBY_SO_NAME)
  (cd "$obj" && mingw_make "$so_name.def" >>"$dir/make.log" 2>&1) ||
    { say "the export list failed, see $dir/make.log"; return 1; }
  cp "$obj/lib$so_name-static.a" "$lib/libruby-static.a"
  $mingw_host-ar d "$lib/libruby-static.a" dmyext.o dmyenc.o
  cp "$obj/ext/extinit.o" "$obj/enc/encinit.o" "$obj/enc/libenc.a" "$obj/enc/libtrans.a" "$lib/"
  local archives=() archive name
  while IFS= read -r archive; do
    name=${archive#"$obj/ext/"}
    name=ext-${name//\//-}
    cp "$archive" "$lib/$name"
    archives+=("$lib/$name")
  done < <(find "$obj/ext" -name '*.a' | sort)
  local libs word seen=" "
  libs="$(make_variable "$obj" exts.mk EXTLIBS) $(make_variable "$obj" Makefile MAINLIBS)"
  {
    echo "$lib/extinit.o"
    echo "$lib/encinit.o"
    printf '%s\n' "${archives[@]}"
    echo "$lib/libenc.a"
    echo "$lib/libtrans.a"
    echo "$lib/libruby-static.a"
    for word in $libs; do
      case "$seen" in *" $word "*) continue ;; esac
      seen="$seen$word "
      case "$word" in
        -lz) echo "-l:libz.a" ;;
        *) echo "$word" ;;
      esac
    done
  } >"$lib/link.txt"
  sed -n 's/^ *init(Init_[A-Za-z0-9_]*, "\(.*\)");$/\1/p' "$obj/ext/extinit.c" | sort >"$lib/extensions.txt"
  # One export a line, data marked DATA, without the header, the ordinals and the compiler's
  # own helper symbols (".refptr.*").
  sed -n '/^EXPORTS/,$p' "$obj/$so_name.def" | sed -e '1d' -e 's/^[[:space:]]*//' -e '/^$/d' \
    -e '/^\./d' -e 's/[[:space:]]*@[0-9]*//' >"$lib/exports.txt"
  {
    echo "LIBRARY $so_name.dll"
    echo "EXPORTS"
    cat "$lib/exports.txt"
  } >"$lib/ruby-import.def"
  $mingw_host-dlltool --input-def "$lib/ruby-import.def" --dllname "$so_name.dll" \
    --output-lib "$lib/libruby-import.a"
  # The headers (the common ones and this configuration's) and the library scripts, as an
  # install would place them.
  local include=$dir/install/include/ruby-3.1.0
  rm -rf "$dir/install" && mkdir -p "$include" "$dir/install/lib/ruby"
  cp -r "$dir/src/include/." "$include/"
  cp -r "$obj/.ext/include/." "$include/"
  cp -r "$dir/src/lib" "$dir/install/lib/ruby/3.1.0"
}

# libgdbm for Windows: configured for the host, then the library's sources compiled with the
# POSIX stand-ins of scripts/mingw/gdbm_compat.h.
build_gdbm_mingw() {
  local dir=$1
  say "building libgdbm for Windows in $dir"
  rm -rf "$dir/obj" && mkdir -p "$dir/obj/src"
  (cd "$dir/obj" && "$dir/src/configure" --prefix="$dir/install" "${mingw_gdbm_configure[@]}" \
    >"$dir/configure.log" 2>&1 && make -C src gdbm.h >"$dir/make.log" 2>&1) ||
    { say "libgdbm configure failed, see $dir"; return 1; }
  local source objects=()
  for source in "${mingw_gdbm_sources[@]}"; do
    $mingw_host-gcc -O2 -D_FILE_OFFSET_BITS=64 -DHAVE_CONFIG_H -include "$here/mingw/gdbm_compat.h" \
      -I"$dir/obj" -I"$dir/obj/src" -I"$dir/src/src" -c "$dir/src/src/$source.c" \
      -o "$dir/obj/src/$source.o" 2>>"$dir/make.log" || { say "libgdbm build failed, see $dir"; return 1; }
    objects+=("$dir/obj/src/$source.o")
  done
  $mingw_host-gcc -O2 -I"$here/mingw" -c "$here/mingw/gdbm_compat.c" -o "$dir/obj/src/gdbm_compat.o"
  objects+=("$dir/obj/src/gdbm_compat.o")
  mkdir -p "$dir/install/lib" "$dir/install/include"
  rm -f "$dir/install/lib/libgdbm.a"
  $mingw_host-ar rcs "$dir/install/lib/libgdbm.a" "${objects[@]}"
  cp "$dir/obj/src/gdbm.h" "$dir/install/include/"
}

build_gdbm() {
  local dir=$1
  say "building libgdbm as position-independent code in $dir"
  rm -rf "$dir/obj" && mkdir -p "$dir/obj"
  (cd "$dir/obj" && "$dir/src/configure" --prefix="$dir/install" "${gdbm_options[@]}" \
    >"$dir/configure.log" 2>&1 && make -j"$jobs" -C src libgdbm.la >"$dir/make.log" 2>&1) ||
    { say "libgdbm build failed, see $dir"; return 1; }
  mkdir -p "$dir/install/lib" "$dir/install/include"
  cp "$dir/obj/src/.libs/libgdbm.a" "$dir/install/lib/"
  cp "$dir/obj/src/gdbm.h" "$dir/install/include/"
}

# run_builder BUILD_FUNCTION DIR: builds in DIR and marks it finished only if every step of the
# builder succeeded. Called where its status is tested, a function runs with `set -e` switched
# off (and in a command substitution it is off anyway), so a failing step would be passed over
# and a broken build cached for good: the builder runs in a shell of its own, where -e holds.
run_builder() {
  local builder=$1 dir=$2
  rm -f "$dir/.done"
  bash -c 'source "$1" && set -e && "$2" "$3"' tq-builder "$here/$(basename "${BASH_SOURCE[0]}")" \
    "$builder" "$dir" || { say "building $dir failed"; return 1; }
  touch "$dir/.done"
}

# cached_build PACKAGE BUILD_FUNCTION OPTIONS...: the directory of a finished build of the
# newest source version that can be had, building it when none is there.
cached_build() {
  local package=$1 builder=$2
  shift 2
  local key
  key=$(options_key "$@")
  local version dir
  for version in $(source_versions "$package"); do
    dir="$cache_root/$package-$version-$key"
    if [ -f "$dir/.done" ]; then echo "$dir"; return; fi
  done
  for version in $(source_versions "$package"); do
    dir="$cache_root/$package-$version-$key"
    mkdir -p "$dir"
    say "fetching Debian's source package $package $version"
    if ! fetch_source "$package" "$version" "$dir"; then
      say "$package $version cannot be fetched; trying an older one"
      rm -rf "$dir"
      continue
    fi
    run_builder "$builder" "$dir" || return 1
    echo "$dir"
    return
  done
  say "no source version of $package could be fetched"
  return 1
}

main() {
  local target=linux
  case "${1:-}" in
    "") ;;
    --mingw) target=mingw ;;
    *) echo "usage: $0 [--mingw]" >&2; exit 2 ;;
  esac
  ensure_source_entries
  mkdir -p "$cache_root"
  local ruby_dir gdbm_dir
  if [ "$target" = mingw ]; then
    ruby_dir=$(cached_build ruby3.1 build_ruby_mingw "${mingw_ruby_options[@]}")
    gdbm_dir=$(cached_build gdbm build_gdbm_mingw "${mingw_gdbm_options[@]}")
  else
    ruby_dir=$(cached_build ruby3.1 build_ruby "${ruby_options[@]}")
    gdbm_dir=$(cached_build gdbm build_gdbm "${gdbm_options[@]}")
  fi
  echo "ruby=$ruby_dir"
  echo "gdbm=$gdbm_dir"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
