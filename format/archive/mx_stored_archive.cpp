#include "mx_stored_archive.h"

#include <zlib.h>

#include "mx_crc32.h"

namespace mx {

namespace af = archive_format;

StoredStatus check_stored_archive(const uint8_t* stored,
                                  const uint32_t words[af::kLocationWordCount]) {
    if (crc32_of(stored, stored_size(words)) != words[af::kArchiveCrc])
        return StoredStatus::damaged;
    const uint32_t compressed = words[af::kCompressedSize];
    if (compressed != 0 && !af::inflatable_to(compressed, words[af::kArchiveSize]))
        return StoredStatus::not_inflatable;
    return StoredStatus::ok;
}

bool inflate_stored_archive(const uint8_t* stored, const uint32_t words[af::kLocationWordCount],
                            uint8_t* out) {
    const uint32_t size = words[af::kArchiveSize];
    uLongf length = size;
    return uncompress(out, &length, stored, words[af::kCompressedSize]) == Z_OK && length == size;
}

}  // namespace mx
