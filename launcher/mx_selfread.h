// Reading the appended archive from the running executable's own file.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// The three location words (archive offset, archive size, compressed size), kept in their own
// section ".mxloc" so that the packer can find and fill them in a copy of the core. All zero
// in a core that has not been joined with an archive.
extern volatile uint32_t mx_location_words[3];
}

namespace mx {

enum class ReadStatus {
    ok,
    no_archive,   // the offset or size word is 0: message 1
    read_failed,  // unreadable file, short read, failed or short inflation: message 2
};

// Reads the archive `words` describe from the file at `path` into a new malloc'd block of
// words[1] bytes (*buffer, *size); nothing is allocated unless the result is ok.
ReadStatus read_archive_file(const char* path, const uint32_t words[3], uint8_t** buffer,
                             size_t* size);

// Same for the running executable (its own file and its own location words).
ReadStatus read_own_archive(uint8_t** buffer, size_t* size);

}  // namespace mx
