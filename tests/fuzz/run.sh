#!/bin/sh
# Builds the fuzz targets with clang++ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# seeds each with a small corpus made on the spot (TQ_MXPACK names an mxpack to join seed
# executables with), runs each for SECONDS and exits non-zero if
# any of them finds a crash. Everything is built in a temporary directory removed at the end;
# set TQ_FUZZ_ARTIFACTS to a directory to keep the inputs of any crash.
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
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cxxflags="-std=c++20 -g -O1 $sanitize -I$src/launcher/modules -I$src/launcher/tree"
cxxflags="$cxxflags -I$src/format -I$src/format/archive -I$src/format/elf"
cxxflags="$cxxflags -I$src/format/system -I$src/format/system/native_posix -I$src/packer"
launcher="$src/launcher"
format="$src/format"

build_target() {  # name sources...
    name=$1
    shift
    echo "== building $name"
    $CXX $cxxflags -fsanitize=fuzzer "$@" -o "$work/$name" || return 1
}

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

run_target() {  # name seed-dir
    name=$1
    mkdir -p "$work/corpus/$name"
    echo "== running $name for ${seconds}s ($(ls "$2" | wc -l) seeds)"
    if ! "$work/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-" \
            "$work/corpus/$name" "$2" > "$work/$name.log" 2>&1; then
        echo "fuzz: $name FAILED" >&2
        tail -n 60 "$work/$name.log" >&2
        status=1
    else
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name.log" | tail -n 2
    fi
}

if build_target fuzz_pe_imports "$here/fuzz_pe_imports.cpp" "$launcher/modules/mx_image.cpp" \
        "$launcher/modules/mx_image_pe.cpp"; then
    run_target fuzz_pe_imports "$work/seeds/pe"
else
    status=1
fi
if build_target fuzz_elf_imports "$here/fuzz_elf_imports.cpp" "$launcher/modules/mx_image.cpp" \
        "$launcher/modules/mx_image_elf.cpp" "$format/elf/mx_elf.cpp" \
        "$format/elf/mx_elf_dynamic.cpp"; then
    run_target fuzz_elf_imports "$work/seeds/elf"
else
    status=1
fi
if build_target fuzz_archive_index "$here/fuzz_archive_index.cpp" "$format/archive/mx_archive.cpp"; then
    run_target fuzz_archive_index "$work/seeds/archive"
else
    status=1
fi
# The tree's paths. Seeds: hostile paths and names.
mkdir -p "$work/seeds/tree"
printf '/__moxel__/a/../../etc/passwd\na/b.rb\na/c/d.txt\n' > "$work/seeds/tree/up"
printf '//__moxel__//./a///b.rb/\na/b.rb\n' > "$work/seeds/tree/slashes"
printf '/__moxel__/a\0b\na\0b\nx/../y\n' > "$work/seeds/tree/nul"
head -c 5000 /dev/zero | tr '\0' 'n' | sed 's|^|/__moxel__/|' > "$work/seeds/tree/long"
printf 'C:\\__moxel__\\a*B?.rb\na/b.rb\n' > "$work/seeds/tree/windows"
if build_target fuzz_tree_paths "$here/fuzz_tree_paths.cpp" "$launcher/tree/mx_tree.cpp" \
        "$launcher/tree/mx_tree_lookup.cpp" "$launcher/tree/mx_windows_paths.cpp" \
        "$format/archive/mx_archive.cpp" "$format/archive/mx_archive_writer.cpp"; then
    run_target fuzz_tree_paths "$work/seeds/tree"
else
    status=1
fi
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
if build_target fuzz_packer_list "$here/fuzz_packer_list.cpp" "$src/packer/core_image.cpp" \
        "$src/packer/native_libraries.cpp" "$format/archive/mx_archive.cpp" \
        "$format/archive/mx_crc32.cpp" "$format/archive/mx_stored_archive.cpp" \
        "$format/elf/mx_elf.cpp" "$format/elf/mx_elf_dynamic.cpp" -lz; then
    run_target fuzz_packer_list "$work/seeds/executable"
else
    status=1
fi
# The loader's cache that mxpack reads to find the libraries modules need. Seed: this machine's.
mkdir -p "$work/seeds/ld_cache"
cp /etc/ld.so.cache "$work/seeds/ld_cache/" 2>/dev/null
printf 'glibc-ld.so.cache1.1' > "$work/seeds/ld_cache/header_only"
if build_target fuzz_ld_cache "$here/fuzz_ld_cache.cpp" "$src/packer/native_libraries.cpp" \
        "$format/elf/mx_elf_dynamic.cpp" "$format/elf/mx_elf.cpp"; then
    run_target fuzz_ld_cache "$work/seeds/ld_cache"
else
    status=1
fi

if [ $status -ne 0 ] && [ -n "${TQ_FUZZ_ARTIFACTS:-}" ]; then
    mkdir -p "$TQ_FUZZ_ARTIFACTS" && cp "$work"/artifacts/* "$TQ_FUZZ_ARTIFACTS"/ 2>/dev/null
    echo "fuzz: crash inputs copied to $TQ_FUZZ_ARTIFACTS" >&2
fi
[ $status -eq 0 ] && echo "fuzz: no crash"
exit $status
