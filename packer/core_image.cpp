// Core joining and archive extraction over in-memory images.
#include "core_image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include <zlib.h>

#include "elf_section.h"
#include "mx_archive.h"
#include "pack_error.h"

namespace mxpack {

namespace {

constexpr const char* kSectionName = ".mxloc";
constexpr int kWordCount = 4;

uint32_t crc_of(const uint8_t* bytes, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), bytes, static_cast<uInt>(size)));
}

uint32_t get_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void set_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// compressBound gives the worst-case size, so the buffer holds even input that does not shrink.
// compress2 takes that capacity in `length` and puts the actual size back, to which the vector is
// then cut.
std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& bytes) {
    uLongf length = compressBound(bytes.size());
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, bytes.data(), bytes.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw PackError("cannot compress the archive");
    out.resize(length);
    return out;
}

}  // namespace

LocationWords read_location_words(const std::vector<uint8_t>& image) {
    SectionSpan span;
    switch (find_section(image.data(), image.size(), kSectionName, span)) {
        case SectionLookup::found:
            break;
        case SectionLookup::not_elf:
            throw PackError("not an ELF64 executable");
        case SectionLookup::missing:
            throw PackError("no .mxloc section: not a launcher core");
        case SectionLookup::no_file_bytes:
            throw PackError("the .mxloc section has no bytes in the file");
    }
    if (span.size < kWordCount * 4) throw PackError("the .mxloc section is too small");
    LocationWords location;
    location.file_offset = span.offset;
    for (int i = 0; i < kWordCount; ++i)
        location.words[i] = get_u32(image.data() + span.offset + 4 * i);
    return location;
}

std::vector<uint8_t> join_core(const std::vector<uint8_t>& core,
                               const std::vector<uint8_t>& archive, bool compress) {
    const LocationWords location = read_location_words(core);
    if (location.words[0] != 0 || location.words[1] != 0 || location.words[2] != 0 ||
        location.words[3] != 0)
        throw PackError("the core is already joined with an archive");
    if (archive.empty()) throw PackError("the archive is empty");
    const std::vector<uint8_t> stored = compress ? deflate_bytes(archive) : archive;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    if (core.size() > kMax || archive.size() > kMax || stored.size() > kMax)
        throw PackError("the executable would exceed 4 GiB");

    std::vector<uint8_t> out;
    out.reserve(core.size() + stored.size());
    out.insert(out.end(), core.begin(), core.end());
    out.insert(out.end(), stored.begin(), stored.end());
    uint8_t* words = out.data() + location.file_offset;
    set_u32(words, static_cast<uint32_t>(core.size()));
    set_u32(words + 4, static_cast<uint32_t>(archive.size()));
    set_u32(words + 8, compress ? static_cast<uint32_t>(stored.size()) : 0);
    set_u32(words + 12, crc_of(stored.data(), stored.size()));
    return out;
}

std::vector<uint8_t> extract_archive(const std::vector<uint8_t>& executable) {
    LocationWords location;
    try {
        location = read_location_words(executable);
    } catch (const PackError& error) {
        throw PackError(std::string("not a joined executable (") + error.what() + ")");
    }
    const uint32_t offset = location.words[0], size = location.words[1],
                   compressed = location.words[2];
    if (offset == 0 || size == 0) throw PackError("not a joined executable (no archive)");
    const uint64_t stored = compressed != 0 ? compressed : size;
    if (offset > executable.size() || stored > executable.size() - offset)
        throw PackError("the archive reaches beyond the end of the file");
    const uint8_t* begin = executable.data() + offset;
    if (crc_of(begin, stored) != location.words[3])
        throw PackError("the archive is damaged: its checksum does not match");
    if (compressed == 0) return std::vector<uint8_t>(begin, begin + size);
    std::vector<uint8_t> archive(size);
    uLongf length = size;
    if (uncompress(archive.data(), &length, begin, compressed) != Z_OK || length != size)
        throw PackError("the compressed archive does not inflate to its size");
    return archive;
}

std::string list_entries(std::vector<uint8_t>& archive) {
    mx::ArchiveIndex index;
    switch (mx::index_archive(archive.data(), archive.size(), index)) {
        case mx::IndexStatus::ok:
            break;
        case mx::IndexStatus::malformed:
            throw PackError("the archive is malformed");
        case mx::IndexStatus::no_startup:
            throw PackError("the archive has no startup script");
    }
    std::set<uint32_t> ids;
    for (const auto& [id, name] : index.names) ids.insert(id);
    for (const auto& [id, kind] : index.kinds) ids.insert(id);
    std::string out;
    for (uint32_t id : ids) {
        out += std::to_string(id) + " " + std::to_string(mx::entry_kind(index, id)) + " " +
               std::to_string(mx::entry_size(index, id)) + " ";
        out += mx::entry_name(index, id);
        out += "\n";
    }
    return out;
}

}  // namespace mxpack
