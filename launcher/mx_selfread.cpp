// The location words and the reading of the archive appended to the running executable.
#include "mx_selfread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <zlib.h>

#include "mx_self_path.h"

extern "C" {
// Zero-initialised but explicitly placed, so the section has file bytes (PROGBITS) that the
// packer can overwrite.
__attribute__((section(".mxloc"),
               used)) volatile uint32_t mx_location_words[mx::kLocationWordCount] = {0, 0, 0, 0};
}

namespace mx {

namespace {

// Reads exactly `length` bytes at `offset` of the file at `path` into a new block; nullptr
// when the file cannot be opened, the seek fails, or fewer bytes are delivered.
uint8_t* read_block(const char* path, uint32_t offset, uint32_t length) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(length));
    bool ok = block != nullptr && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
              std::fread(block, 1, length, file) == length;
    std::fclose(file);
    if (!ok) {
        std::free(block);
        return nullptr;
    }
    return block;
}

}  // namespace

ReadStatus read_archive_file(const char* path, const uint32_t words[kLocationWordCount],
                             uint8_t** buffer, size_t* size) {
    const uint32_t offset = words[kArchiveOffset], archive_size = words[kArchiveSize],
                   compressed_size = words[kCompressedSize];
    if (offset == 0 || archive_size == 0) return ReadStatus::no_archive;

    const uint32_t read_length = compressed_size != 0 ? compressed_size : archive_size;
    uint8_t* stored = read_block(path, offset, read_length);
    if (stored == nullptr) return ReadStatus::read_failed;
    // Damaged bytes are refused here, before anything of them is indexed or loaded.
    if (crc32(crc32(0, Z_NULL, 0), stored, read_length) != words[kArchiveCrc]) {
        std::free(stored);
        return ReadStatus::read_failed;
    }
    if (compressed_size == 0) {
        *buffer = stored;
        *size = archive_size;
        return ReadStatus::ok;
    }

    uint8_t* inflated = static_cast<uint8_t*>(std::malloc(archive_size));
    uLongf inflated_size = archive_size;
    // Only a complete inflation to exactly the announced size is an archive.
    bool ok = inflated != nullptr &&
              uncompress(inflated, &inflated_size, stored, compressed_size) == Z_OK &&
              inflated_size == archive_size;
    std::free(stored);
    if (!ok) {
        std::free(inflated);
        return ReadStatus::read_failed;
    }
    *buffer = inflated;
    *size = archive_size;
    return ReadStatus::ok;
}

ReadStatus read_own_archive(uint8_t** buffer, size_t* size) {
    uint32_t words[kLocationWordCount];
    for (int i = 0; i < kLocationWordCount; ++i) words[i] = mx_location_words[i];
    if (words[kArchiveOffset] == 0 || words[kArchiveSize] == 0) return ReadStatus::no_archive;
    const std::string path = self_path();
    if (path.empty()) return ReadStatus::read_failed;
    return read_archive_file(path.c_str(), words, buffer, size);
}

}  // namespace mx
