// The location words and the reading of the archive appended to the running executable.
#include "mx_selfread.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <zlib.h>

#include "mx_crc32.h"
#include "mx_self_path.h"

extern "C" {
// Zero-initialised but explicitly placed, so the section has file bytes (PROGBITS) that the
// packer can overwrite.
__attribute__((section(".mxloc"),
               used)) volatile uint32_t mx_location_words[mx::kLocationWordCount] = {0, 0, 0, 0};
}

namespace mx {

namespace {

// Maps `length` bytes at `offset` of the file at `path` read-only: the mapping starts at the
// page holding `offset`. False when the file cannot be opened or is shorter than that.
bool map_block(const char* path, uint32_t offset, uint32_t length, ArchiveBuffer& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const uint64_t end = uint64_t{offset} + length;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<uint64_t>(info.st_size) >= end;
    if (ok) {
        const long page = sysconf(_SC_PAGESIZE);
        const uint64_t start = offset - offset % static_cast<uint64_t>(page > 0 ? page : 4096);
        const size_t mapping_length = static_cast<size_t>(end - start);
        void* mapping =
            mmap(nullptr, mapping_length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        ok = mapping != MAP_FAILED;
        if (ok) {
            out.mapping = mapping;
            out.mapping_length = mapping_length;
            out.bytes = static_cast<const uint8_t*>(mapping) + (offset - start);
            out.size = length;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

void release_archive(ArchiveBuffer& buffer) {
    if (buffer.mapping != nullptr) munmap(buffer.mapping, buffer.mapping_length);
    std::free(buffer.block);
    buffer = ArchiveBuffer();
}

ReadStatus read_archive_file(const char* path, const uint32_t words[kLocationWordCount],
                             ArchiveBuffer& out) {
    out = ArchiveBuffer();
    const uint32_t offset = words[kArchiveOffset], archive_size = words[kArchiveSize],
                   compressed_size = words[kCompressedSize];
    if (offset == 0 || archive_size == 0) return ReadStatus::no_archive;

    // The stored bytes are mapped, not read: entries that a run never needs cost nothing more
    // than their share of the checksum.
    ArchiveBuffer stored;
    const uint32_t stored_size = compressed_size != 0 ? compressed_size : archive_size;
    if (!map_block(path, offset, stored_size, stored)) return ReadStatus::read_failed;
    // Damaged bytes are refused here, before anything of them is indexed or loaded.
    if (crc32_of(stored.bytes, stored_size) != words[kArchiveCrc]) {
        release_archive(stored);
        return ReadStatus::read_failed;
    }
    if (compressed_size == 0) {
        out = stored;
        return ReadStatus::ok;
    }

    if (!archive_format::inflatable_to(compressed_size, archive_size)) {
        release_archive(stored);
        return ReadStatus::read_failed;
    }
    uint8_t* inflated = static_cast<uint8_t*>(std::malloc(archive_size));
    uLongf inflated_size = archive_size;
    // Only a complete inflation to exactly the announced size is an archive.
    const bool ok = inflated != nullptr &&
                    uncompress(inflated, &inflated_size, stored.bytes, compressed_size) == Z_OK &&
                    inflated_size == archive_size;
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

ReadStatus read_own_archive(ArchiveBuffer& out) {
    uint32_t words[kLocationWordCount];
    for (int i = 0; i < kLocationWordCount; ++i) words[i] = mx_location_words[i];
    if (words[kArchiveOffset] == 0 || words[kArchiveSize] == 0) return ReadStatus::no_archive;
    const std::string path = self_path();
    if (path.empty()) return ReadStatus::read_failed;
    return read_archive_file(path.c_str(), words, out);
}

}  // namespace mx
