// Reading the appended archive from the running executable's own file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mx_archive_format.h"

namespace mx {

using archive_format::kArchiveCrc;
using archive_format::kArchiveOffset;
using archive_format::kArchiveSize;
using archive_format::kCompressedSize;
using archive_format::kLocationWordCount;

enum class ReadStatus {
    ok,
    no_archive,   // the offset or size word is 0: message 1
    read_failed,  // unreadable file, short read, checksum mismatch, failed or short inflation:
                  // message 2
};

// The archive in memory, read-only: the file's stored bytes mapped where it is kept as it is,
// else a block holding it inflated. Freed by release_archive.
struct ArchiveBuffer {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    void* mapping = nullptr;  // the mapped pages, when mapped
    size_t mapping_length = 0;
    uint8_t* block = nullptr;  // the inflated block, when inflated
};

// Makes the archive `words` describe, in the file at `path`, available in `out`
// (words[kArchiveSize] bytes), after checking the stored bytes against words[kArchiveCrc];
// nothing stays mapped or allocated unless the result is ok.
ReadStatus read_archive_file(const char* path, const uint32_t words[kLocationWordCount],
                             ArchiveBuffer& out);

// Same for the running executable (its own file and its own location words).
ReadStatus read_own_archive(ArchiveBuffer& out);

// Unmaps or frees what `buffer` holds and empties it; an empty one is left as it is.
void release_archive(ArchiveBuffer& buffer);

}  // namespace mx
