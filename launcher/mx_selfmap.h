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

// Releases a mapping that map_block made.
void unmap_block(void* mapping, size_t mapping_length);

}  // namespace mx
