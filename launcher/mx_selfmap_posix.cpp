// The location words in their own ELF section, and file views through mmap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mx_selfmap.h"

extern "C" {
// The location words (archive offset, archive size, compressed size, and the CRC-32 of the
// archive's bytes as stored in the file), kept in their own section ".mxloc" so that the packer
// can find and fill them in a copy of the core. Zero-initialised but explicitly placed, so the
// section has file bytes (PROGBITS) that the packer can overwrite.
__attribute__((section(".mxloc"),
               used)) volatile uint32_t mx_location_words[mx::kLocationWordCount] = {0, 0, 0, 0};
}

namespace mx {

void own_location_words(uint32_t words[kLocationWordCount]) {
    for (int i = 0; i < kLocationWordCount; ++i) words[i] = mx_location_words[i];
}

// The mapping starts at the page holding `offset`.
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

void unmap_block(void* mapping, size_t mapping_length) { munmap(mapping, mapping_length); }

}  // namespace mx
