// The archive as it is stored in an executable, checked before anything of it is read: its
// checksum, and for a compressed one a complete inflation to exactly its size. Shared by the
// launcher, which reads its own, and by the packer, which lists another's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mx_archive_format.h"

namespace mx {

enum class StoredStatus {
    ok,
    damaged,         // the checksum does not match
    not_inflatable,  // a compressed archive whose stream cannot inflate to its size word
};

// How many bytes the archive that `words` locate takes in the file.
inline uint32_t stored_size(const uint32_t words[archive_format::kLocationWordCount]) {
    return words[archive_format::kCompressedSize] != 0 ? words[archive_format::kCompressedSize]
                                                       : words[archive_format::kArchiveSize];
}

// Checks the stored_size(words) bytes at `stored` against the words, reading nothing else.
StoredStatus check_stored_archive(const uint8_t* stored,
                                  const uint32_t words[archive_format::kLocationWordCount]);

// Inflates a checked compressed archive into out[0, words' archive size); true only when the
// stream inflates completely to exactly that size.
bool inflate_stored_archive(const uint8_t* stored,
                            const uint32_t words[archive_format::kLocationWordCount], uint8_t* out);

}  // namespace mx
