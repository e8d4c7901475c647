// The reading of the archive appended to the running executable: the checksum and the
// inflation; where the words are and how the file is mapped is the platform's (mx_selfmap).
#include "mx_selfread.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mx_selfmap.h"
#include "mx_stored_archive.h"

namespace mx {

void release_archive(ArchiveBuffer& buffer) {
    if (buffer.mapping != nullptr) unmap_block(buffer.mapping, buffer.mapping_length);
    std::free(buffer.block);
    buffer = ArchiveBuffer();
}

namespace {

// The archive that `words` locate in a file that `map` maps blocks of (as map_block does).
template <typename Map>
ReadStatus read_archive_from(Map map, const uint32_t words[kLocationWordCount],
                             ArchiveBuffer& out) {
    out = ArchiveBuffer();
    const uint32_t offset = words[kArchiveOffset], archive_size = words[kArchiveSize],
                   compressed_size = words[kCompressedSize];
    if (offset == 0 || archive_size == 0) return ReadStatus::no_archive;

    // The stored bytes are mapped, not read: entries that a run never needs cost nothing more
    // than their share of the checksum.
    ArchiveBuffer stored;
    if (!map(offset, stored_size(words), stored)) return ReadStatus::read_failed;
    // Damaged bytes are refused here, before anything of them is indexed or loaded.
    if (check_stored_archive(stored.bytes, words) != StoredStatus::ok) {
        release_archive(stored);
        return ReadStatus::read_failed;
    }
    if (compressed_size == 0) {
        out = stored;
        return ReadStatus::ok;
    }

    uint8_t* inflated = static_cast<uint8_t*>(std::malloc(archive_size));
    const bool ok = inflated != nullptr && inflate_stored_archive(stored.bytes, words, inflated);
    release_archive(stored);
    if (!ok) {
        std::free(inflated);
        return ReadStatus::read_failed;
    }
    out.block = inflated;
    out.bytes = inflated;
    out.size = archive_size;
    return ReadStatus::ok;
}

}  // namespace

ReadStatus read_archive_file(const char* path, const uint32_t words[kLocationWordCount],
                             ArchiveBuffer& out) {
    return read_archive_from(
        [path](uint32_t offset, uint32_t length, ArchiveBuffer& block) {
            return map_block(path, offset, length, block);
        },
        words, out);
}

ReadStatus read_own_archive(ArchiveBuffer& out) {
    uint32_t words[kLocationWordCount];
    own_location_words(words);
    return read_archive_from(map_own_block, words, out);
}

}  // namespace mx
