#!/bin/sh
# Builds the fuzz targets with clang++ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# seeds each with a small corpus made on the spot (TQ_MXPACK names an mxpack to join seed
# executables with), runs each for SECONDS and exits non-zero if
# any of them finds a crash. The targets are built side by side while the seeds are made, and
# run side by side, each for its own SECONDS. Everything is built in a temporary directory
# removed at the end; set TQ_FUZZ_ARTIFACTS to a directory to keep the inputs of any crash.
#
#   tests/fuzz/run.sh SECONDS
set -u

if [ $# -ne 1 ] || ! [ "$1" -gt 0 ] 2>/dev/null; then
    echo "usage: $0 SECONDS" >&2
    exit 2
fi
seconds=$1
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
CXX=${CXX:-clang++}
CC=${CC:-clang}

work=$(mktemp -d "${TMPDIR:-/tmp}/tq-fuzz.XXXXXX") || exit 1
children=""  # the compilers and fuzzers running in the background, stopped on the way out
cleanup() {
    # shellcheck disable=SC2086
    set -- $children
    [ $# -eq 0 ] || { kill "$@" 2>/dev/null; wait; }
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Waits for the background job PID and forgets it (its id may then be another process's).
reap() {  # pid
    wait "$1"
    reaped=$?
    children=$(echo " $children " | sed "s/ $1 / /")
    return $reaped
}

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cxxflags="-std=c++20 -g -O1 $sanitize -I$src/launcher/modules -I$src/launcher/tree"
cxxflags="$cxxflags -I$src/format -I$src/format/archive -I$src/format/elf"
cxxflags="$cxxflags -I$src/format/system -I$src/format/system/native_posix -I$src/packer"
cxxflags="$cxxflags -I$src/packer/output -I$src/packer/libraries -I$src/packer/options"
launcher="$src/launcher"
format="$src/format"

# Each target is compiled in the background; finish_build waits for it and reports it.
start_build() {  # name sources...
    name=$1
    shift
    $CXX $cxxflags -fsanitize=fuzzer "$@" -o "$work/$name" > "$work/$name.build.log" 2>&1 &
    eval "build_pid_$name=\$!"
    children="$children $!"
}
finish_build() {  # name
    echo "== building $1"
    eval "pid=\$build_pid_$1"
    cat "$work/$1.build.log"
    reap "$pid"
}

start_build fuzz_pe_imports "$here/fuzz_pe_imports.cpp" "$launcher/modules/mx_image.cpp" \
    "$launcher/modules/mx_image_pe.cpp"
start_build fuzz_elf_imports "$here/fuzz_elf_imports.cpp" "$launcher/modules/mx_image.cpp" \
    "$launcher/modules/mx_image_elf.cpp" "$format/elf/mx_elf.cpp" "$format/elf/mx_elf_dynamic.cpp"
start_build fuzz_archive_index "$here/fuzz_archive_index.cpp" "$format/archive/mx_archive.cpp"
start_build fuzz_tree_paths "$here/fuzz_tree_paths.cpp" "$launcher/tree/mx_tree.cpp" \
    "$launcher/tree/mx_tree_lookup.cpp" "$launcher/tree/mx_windows_paths.cpp" \
    "$format/archive/mx_archive.cpp" "$format/archive/mx_archive_writer.cpp"
start_build fuzz_packer_list "$here/fuzz_packer_list.cpp" "$src/packer/output/core_image.cpp" \
    "$src/packer/libraries/native_libraries.cpp" "$format/archive/mx_archive.cpp" \
    "$format/archive/mx_crc32.cpp" "$format/archive/mx_stored_archive.cpp" \
    "$format/elf/mx_elf.cpp" "$format/elf/mx_elf_dynamic.cpp" -lz
start_build fuzz_ld_cache "$here/fuzz_ld_cache.cpp" "$src/packer/libraries/native_libraries.cpp" \
    "$format/elf/mx_elf_dynamic.cpp" "$format/elf/mx_elf.cpp"

mkdir -p "$work/seeds/pe" "$work/seeds/elf" "$work/seeds/archive" "$work/seeds/executable" \
    "$work/artifacts"
status=0

# Seeds: PE images from the test image builder, archives from the archive writer, real shared
# objects compiled here plus an extension module of the installed interpreter, and small
# executables joined with archives.
packer_flags="-DTQ_WITH_PACKER"
packer_sources="$format/archive/mx_archive_writer.cpp"
# shellcheck disable=SC2086
if ! $CXX $cxxflags $packer_flags "$here/make_seeds.cpp" $packer_sources -o "$work/make_seeds" ||
   ! "$work/make_seeds" "$work/seeds/pe" "$work/seeds/archive"; then
    echo "fuzz: cannot make the seed corpus" >&2
    exit 1
fi
ruby_cflags=$(pkg-config --cflags ruby-3.1 2>/dev/null)
ruby_libs=$(pkg-config --libs ruby-3.1 2>/dev/null)
cat > "$work/seed_module.c" <<'CEOF'
#include <ruby.h>
VALUE my_rb_require(const char* f) { return rb_require(f); }
void Init_seed_module(void) { rb_f_require(Qnil, rb_str_new_cstr("x")); my_rb_require("y"); }
CEOF
for style in gnu sysv both; do
    # shellcheck disable=SC2086
    $CC -shared -fPIC $ruby_cflags "$work/seed_module.c" $ruby_libs -Wl,--hash-style=$style \
        -o "$work/seeds/elf/module_$style.so" 2>/dev/null
done
archdir=$(ruby -e 'print RbConfig::CONFIG["archdir"]' 2>/dev/null)
if [ -n "$archdir" ] && [ -f "$archdir/strscan.so" ]; then
    cp "$archdir/strscan.so" "$work/seeds/elf/"
fi

# The tree's paths. Seeds: hostile paths and names.
mkdir -p "$work/seeds/tree"
printf '/__moxel__/a/../../etc/passwd\na/b.rb\na/c/d.txt\n' > "$work/seeds/tree/up"
printf '//__moxel__//./a///b.rb/\na/b.rb\n' > "$work/seeds/tree/slashes"
printf '/__moxel__/a\0b\na\0b\nx/../y\n' > "$work/seeds/tree/nul"
head -c 5000 /dev/zero | tr '\0' 'n' | sed 's|^|/__moxel__/|' > "$work/seeds/tree/long"
printf 'C:\\__moxel__\\a*B?.rb\na/b.rb\n' > "$work/seeds/tree/windows"
# What `mxpack --list` reads: any file. Seeds: a small program of ours joined with each seed
# archive, stored and compressed, by mxpack itself when it is built.
# The core is a tiny program with the location section, so the seeds stay small.
if [ -x "${TQ_MXPACK:-}" ]; then
    cat > "$work/core.c" <<'CEOF'
__attribute__((section(".mxloc"), used)) volatile unsigned mx_location_words[4] = {0, 0, 0, 0};
int main(void) { return (int)mx_location_words[0]; }
CEOF
    echo 'puts "seed"' > "$work/seed.rb"
    if $CC -O1 "$work/core.c" -o "$work/core"; then
        "$TQ_MXPACK" -o "$work/seeds/executable/plain" --core "$work/core" "$work/seed.rb"
        "$TQ_MXPACK" -o "$work/seeds/executable/compressed" --compress --core "$work/core" \
            "$work/seed.rb"
    fi
fi
cp "$work/seeds/archive/"* "$work/seeds/executable/" 2>/dev/null
# The loader's cache that mxpack reads to find the libraries modules need. Seed: this machine's.
mkdir -p "$work/seeds/ld_cache"
cp /etc/ld.so.cache "$work/seeds/ld_cache/" 2>/dev/null
printf 'glibc-ld.so.cache1.1' > "$work/seeds/ld_cache/header_only"

# Every target with its seeds; a target that does not build fails the run and is not run.
targets="fuzz_pe_imports:pe fuzz_elf_imports:elf fuzz_archive_index:archive fuzz_tree_paths:tree
fuzz_packer_list:executable fuzz_ld_cache:ld_cache"
for target in $targets; do
    name=${target%%:*}
    if finish_build "$name"; then
        mkdir -p "$work/corpus/$name"
        "$work/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" \
            "$work/corpus/$name" "$work/seeds/${target#*:}" > "$work/$name.log" 2>&1 &
        eval "run_pid_$name=\$!"
        children="$children $!"
    else
        echo "fuzz: $name does not build" >&2
        eval "run_pid_$name="
        status=1
    fi
done
for target in $targets; do
    name=${target%%:*}
    eval "pid=\$run_pid_$name"
    [ -n "$pid" ] || continue
    echo "== running $name for ${seconds}s ($(ls "$work/seeds/${target#*:}" | wc -l) seeds)"
    if ! reap "$pid"; then
        echo "fuzz: $name FAILED" >&2
        tail -n 60 "$work/$name.log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name.log" | tail -n 2
    fi
done

if [ $status -ne 0 ] && [ -n "${TQ_FUZZ_ARTIFACTS:-}" ]; then
    mkdir -p "$TQ_FUZZ_ARTIFACTS" && cp "$work"/artifacts/* "$TQ_FUZZ_ARTIFACTS"/ 2>/dev/null
    echo "fuzz: crash inputs copied to $TQ_FUZZ_ARTIFACTS" >&2
fi
[ $status -eq 0 ] && echo "fuzz: no crash"
exit $status
