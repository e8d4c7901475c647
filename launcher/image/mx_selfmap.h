// The platform's part of reading the appended archive: where the running executable keeps its
// location words, and read-only views of a file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mx_selfread.h"

namespace mx {

// The location words of the running executable: all zero in a core not joined with an archive.
void own_location_words(uint32_t words[kLocationWordCount]);

// Maps `length` bytes at `offset` of the file at `path` read-only into `out` (bytes, size and
// the mapping to release). False when the file cannot be opened or is shorter than that.
bool map_block(const char* path, uint32_t offset, uint32_t length, ArchiveBuffer& out);

// Opens the running executable's own file, once, before anything can replace or remove it
// under its name (a copy deleted, a new version written in its place): the archive is then
// read from the file that runs. Where the system cannot name that file, the path the program
// was started by, opened while the working directory is still the one it was started in.
void hold_own_image();

// map_block on the executable's own file: the one hold_own_image opened, which it closes (the
// mapping keeps it), else the file at self_path().
bool map_own_block(uint32_t offset, uint32_t length, ArchiveBuffer& out);

// Releases a mapping that map_block made.
void unmap_block(void* mapping, size_t mapping_length);

// Where bytes[0, size) stand in the executable's own file, when they lie in the block that
// map_own_block mapped: the kernel can then copy them from the file without the process
// touching them. False for any other bytes.
bool own_file_offset(const uint8_t* bytes, size_t size, uint64_t& offset);

// True when map_own_block failed for want of memory (or address space), not for the file.
bool own_block_lacked_memory();

// False when the process's address-space limit (RLIMIT_AS) leaves less room than the
// interpreter's start and the archive's mapping need, so that a start that would fail deep in
// an allocation is refused at once; true where there is no limit or it cannot be told.
bool address_space_suffices();

// A new read-only descriptor of the running executable's file (close-on-exec), or -1, also
// when the file found is not the one map_own_block mapped.
int open_own_image();

}  // namespace mx
