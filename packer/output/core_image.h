// Joining a launcher core and an archive, and taking the archive back out of a joined
// executable, on bytes in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mxpack {

// The four location words of a core image (archive offset, archive size, compressed size, and
// the CRC-32 of the archive's bytes as stored), with the file offsets where they stand: in an
// ELF64 core, one after the other in its ".mxloc" section; in a PE core (Windows), in the DOS
// header's reserved words. Throws PackError when `image` is neither an ELF64 file with a
// 16-byte-or-larger ".mxloc" section with file bytes nor a PE image.
struct LocationWords {
    uint64_t file_offset = 0;  // where the first word stands
    uint64_t offsets[4] = {0, 0, 0, 0};
    uint32_t words[4] = {0, 0, 0, 0};
};
LocationWords read_location_words(const std::vector<uint8_t>& image);

// True for a Windows executable: "MZ", and "PE\0\0" where the DOS header points, past it.
bool is_pe_image(const std::vector<uint8_t>& image);

// `core` followed by the archive (zlib-compressed when `compress`), with the location words
// written. Throws PackError for a core that is already joined or unsuitable, or an
// executable beyond 4 GiB.
std::vector<uint8_t> join_core(const std::vector<uint8_t>& core,
                               const std::vector<uint8_t>& archive, bool compress);

// The uncompressed archive of a joined executable. Throws PackError for a file that is not a
// joined executable, an archive outside the file, stored bytes that fail their checksum, or a
// failed inflation.
std::vector<uint8_t> extract_archive(const std::vector<uint8_t>& executable);

// One line per entry, in ascending id order: "ID KIND SIZE NAME\n", a library
// entry (kind 5) with "\tneeded by MODULE, ..." before the line feed. Throws PackError for an
// archive the launcher would refuse.
std::string list_entries(const std::vector<uint8_t>& archive);

}  // namespace mxpack
