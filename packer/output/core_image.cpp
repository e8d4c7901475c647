// Core joining and archive extraction over in-memory images.
#include "core_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include <zlib.h>

#include "mx_archive.h"
#include "mx_bytes.h"
#include "mx_crc32.h"
#include "mx_elf.h"
#include "mx_stored_archive.h"
#include "native_libraries.h"
#include "pack_error.h"

namespace mxpack {

namespace {

namespace af = mx::archive_format;

// The checksum kept in the fourth location word, taken over the bytes as stored.
uint32_t crc_of(const uint8_t* bytes, size_t size) { return mx::crc32_of(bytes, size); }

// compressBound() gives the largest size zlib can need, so the buffer cannot be too small.
// compress2() then sets length to the size really used, and the rest is cut off.
std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& bytes) {
    uLongf length = compressBound(bytes.size());
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, bytes.data(), bytes.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw PackError("cannot compress the archive");
    out.resize(length);
    return out;
}

}  // namespace

namespace {

// A PE file starts with a 64-byte DOS header whose field at 0x3C holds the file offset of the "PE"
// signature.
constexpr uint64_t kDosHeaderSize = 64, kLfanewAt = 0x3C;

// Call it only after is_pe_image() has said yes: the reads are given no image size and rely on the
// header's 64 bytes being there. The words sit in separate header fields, so each has its own
// offset.
LocationWords read_pe_location_words(const std::vector<uint8_t>& image) {
    LocationWords location;
    for (int i = 0; i < af::kLocationWordCount; ++i) {
        location.offsets[i] = af::kDosHeaderWordOffsets[i];
        location.words[i] = mx::bounded::u32_at(image.data(), location.offsets[i]);
    }
    location.file_offset = location.offsets[0];
    return location;
}

}  // namespace

// The size test comes first because the later reads depend on it. The signature may not overlap
// the DOS header, and its four bytes must fit in the image before they are compared.
bool is_pe_image(const std::vector<uint8_t>& image) {
    if (image.size() < kDosHeaderSize || image[0] != 'M' || image[1] != 'Z') return false;
    const uint32_t nt = mx::bounded::u32_at(image.data(), kLfanewAt);
    return nt >= kDosHeaderSize && mx::bounded::fits(nt, 4, image.size()) &&
           std::memcmp(image.data() + nt, "PE\0\0", 4) == 0;
}

LocationWords read_location_words(const std::vector<uint8_t>& image) {
    if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z') {
        if (!is_pe_image(image)) throw PackError("not a PE executable: no PE header");
        return read_pe_location_words(image);
    }
    mx::elf64::SectionSpan span;
    const char* failed = nullptr;
    switch (
        mx::elf64::find_section(image.data(), image.size(), af::kLocationSection, span, &failed)) {
        case mx::elf64::SectionLookup::found:
            break;
        case mx::elf64::SectionLookup::not_elf:
            throw PackError(std::string("not an ELF64 executable: ") + failed);
        case mx::elf64::SectionLookup::missing:
            throw PackError("no .mxloc section: not a launcher core");
        case mx::elf64::SectionLookup::no_file_bytes:
            throw PackError("the .mxloc section has no bytes in the file");
    }
    // Each word takes four bytes; this check covers the reads in the loop below, which are given
    // no size.
    if (span.size < af::kLocationWordCount * 4) throw PackError("the .mxloc section is too small");
    LocationWords location;
    location.file_offset = span.offset;
    for (int i = 0; i < af::kLocationWordCount; ++i) {
        location.offsets[i] = span.offset + 4 * i;
        location.words[i] = mx::bounded::u32_at(image.data(), location.offsets[i]);
    }
    return location;
}

// The result is the core followed by the stored archive, with the location words filled in. A
// 1000-byte core and a 500-byte archive that deflates to 300 give a 1300-byte file with the words
// 1000, 500, 300 and the checksum of those 300 bytes. Without compression the file has 1500 bytes
// and the third word is 0.
std::vector<uint8_t> join_core(const std::vector<uint8_t>& core,
                               const std::vector<uint8_t>& archive, bool compress) {
    const LocationWords location = read_location_words(core);
    // Four zero words mark a core that carries no archive yet.
    if (location.words[0] != 0 || location.words[1] != 0 || location.words[2] != 0 ||
        location.words[3] != 0)
        throw PackError("the core is already joined with an archive");
    // extract_archive() reads a size of 0 as no archive at all, so an empty one could not be found
    // again.
    if (archive.empty()) throw PackError("the archive is empty");
    const std::vector<uint8_t> stored = compress ? deflate_bytes(archive) : archive;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    // These sizes go into 32-bit words, so this check has to come before the casts below.
    if (core.size() > kMax || archive.size() > kMax || stored.size() > kMax)
        throw PackError("the executable would exceed 4 GiB");

    std::vector<uint8_t> out;
    out.reserve(core.size() + stored.size());
    out.insert(out.end(), core.begin(), core.end());
    out.insert(out.end(), stored.begin(), stored.end());
    const uint32_t words[af::kLocationWordCount] = {
        static_cast<uint32_t>(core.size()), static_cast<uint32_t>(archive.size()),
        compress ? static_cast<uint32_t>(stored.size()) : 0, crc_of(stored.data(), stored.size())};
    // The core comes first in the output, so offsets found in the core hold there too. The
    // checksum covers the stored archive alone, so writing these words does not change it.
    for (int i = 0; i < af::kLocationWordCount; ++i)
        mx::bounded::write_u32(out.data(), out.size(), location.offsets[i], words[i]);
    return out;
}

// Undoes join_core(): finds the words, checks the range, then the contents, and returns the plain
// archive.
std::vector<uint8_t> extract_archive(const std::vector<uint8_t>& executable) {
    LocationWords location;
    try {
        location = read_location_words(executable);
    } catch (const PackError& error) {
        // Keeps the reason but puts it in terms of what the user asked for.
        throw PackError(std::string("not a joined executable (") + error.what() + ")");
    }
    const uint32_t offset = location.words[af::kArchiveOffset],
                   size = location.words[af::kArchiveSize],
                   compressed = location.words[af::kCompressedSize];
    if (offset == 0 || size == 0) throw PackError("not a joined executable (no archive)");
    const uint64_t stored = mx::stored_size(location.words);
    // This must come before the next check, whose subtraction would wrap around for an offset past
    // the end.
    if (offset >= executable.size())
        throw PackError(
            "the archive lies beyond the end of the file: the file was cut after "
            "its program, as strip does");
    if (stored > executable.size() - offset)
        throw PackError("the archive reaches beyond the end of the file");
    const uint8_t* begin = executable.data() + offset;
    // The check gets a pointer and the words but no file size, so the range must have been proved
    // first.
    const mx::StoredStatus status = mx::check_stored_archive(begin, location.words);
    if (status == mx::StoredStatus::damaged)
        throw PackError("the archive is damaged: its checksum does not match");
    if (status == mx::StoredStatus::not_inflatable)
        throw PackError("the compressed archive does not inflate to its size");
    // A compressed size of 0 means the archive was stored as it is and can be copied out.
    if (compressed == 0) return std::vector<uint8_t>(begin, begin + size);
    std::vector<uint8_t> archive(size);
    if (!mx::inflate_stored_archive(begin, location.words, archive.data()))
        throw PackError("the compressed archive does not inflate to its size");
    return archive;
}

// Gives one line an entry, such as "1 1 120 main.rb" for id, kind, size and name. Throws when the
// archive cannot be indexed or has no startup script.
std::string list_entries(const std::vector<uint8_t>& archive) {
    mx::ArchiveIndex index;
    const mx::IndexResult result = mx::index_archive(archive.data(), archive.size(), index);
    switch (result.status) {
        case mx::IndexStatus::ok:
            break;
        case mx::IndexStatus::malformed:
            throw PackError(std::string("the archive is malformed: ") + result.failed_check);
        case mx::IndexStatus::no_startup:
            throw PackError("the archive has no startup script");
    }
    // The set puts the ids in ascending order, so the listing does not depend on how the index
    // orders its entries.
    std::set<uint32_t> ids;
    for (const auto& [id, entry] : index.entries) ids.insert(id);
    std::vector<ListedEntry> listed;
    for (uint32_t id : ids) {
        const mx::ArchiveEntryRecord& entry = index.entries.at(id);
        listed.push_back({entry.name, entry.kind, entry.data, entry.size});
    }
    // Needs the complete list, since a library may be used by modules with lower or higher ids.
    const auto users = library_users(listed);
    std::string out;
    for (uint32_t id : ids) {
        out += std::to_string(id) + " " + std::to_string(mx::entry_kind(index, id)) + " " +
               std::to_string(mx::entry_size(index, id)) + " ";
        // An archive from elsewhere may name an entry with control characters: the listing
        // stays one entry a line.
        for (const char c : mx::entry_name(index, id)) {
            // Unsigned, so the bytes of UTF-8 names from 0x80 up pass unchanged; as negative
            // values they would fall below 0x20.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) {
                // Room for a backslash, "x", two hex digits and the closing zero: a line feed
                // becomes "\x0a".
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
        // A library says which modules need it; the lines of the other kinds stay as they were.
        if (mx::entry_kind(index, id) == mx::kEntryLibrary) {
            std::string needers;
            if (const auto found = users.find(std::string(mx::entry_name(index, id)));
                found != users.end())
                for (const std::string& user : found->second)
                    needers += (needers.empty() ? "" : ", ") + user;
            // The tab sets this note apart from the name, which may hold spaces but no raw tab, as
            // 0x09 is escaped above.
            out += "\tneeded by " + (needers.empty() ? std::string("no module") : needers);
        }
        out += "\n";
    }
    return out;
}

}  // namespace mxpack
