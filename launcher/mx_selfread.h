// Reading the appended archive from the running executable's own file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mx_archive_format.h"

extern "C" {
// The location words (archive offset, archive size, compressed size, and the CRC-32 of the
// archive's bytes as stored in the file), kept in their own section ".mxloc" so that the packer
// can find and fill them in a copy of the core. All zero in a core that has not been joined
// with an archive.
extern volatile uint32_t mx_location_words[mx::archive_format::kLocationWordCount];
}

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

// Reads the archive `words` describe from the file at `path` into a new malloc'd block of
// words[kArchiveSize] bytes (*buffer, *size), after checking the stored bytes against
// words[kArchiveCrc]; nothing is allocated unless the result is ok.
ReadStatus read_archive_file(const char* path, const uint32_t words[kLocationWordCount],
                             uint8_t** buffer, size_t* size);

// Same for the running executable (its own file and its own location words).
ReadStatus read_own_archive(uint8_t** buffer, size_t* size);

}  // namespace mx
