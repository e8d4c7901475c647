// Import-table rewriting of PE32 and PE32+ module images: interpreter DLL names become the
// launcher's own file name (or the phi module's), and imports of rb_require/rb_f_require from it
// become mx_require/mx_f_require. Works on the file image as laid out on disk.
#include <cstring>
#include <vector>

#include "mx_bytes.h"
#include "mx_image.h"

namespace mx {
namespace {

using bounded::compare_c_string;
using bounded::fits;
using bounded::Match;
using bounded::read_le;

constexpr uint64_t kLfanewOffset = 0x3C;
constexpr uint64_t kSectionCountOffset = 6;    // from the NT headers
constexpr uint64_t kOptionalSizeOffset = 20;   // from the NT headers
constexpr uint64_t kOptionalMagicOffset = 24;  // from the NT headers
constexpr uint16_t kPe32PlusMagic = 0x20b;
constexpr uint64_t kImportDirectoryOffset = 128;    // from the NT headers (PE32 data directory 1)
constexpr uint64_t kImportDirectoryOffset64 = 144;  // the same in PE32+, whose header is longer
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kDescriptorSize = 20;
constexpr uint64_t kOrdinalFlag = 0x80000000u;
constexpr uint64_t kOrdinalFlag64 = 0x8000000000000000u;

// What one rewriting works with: where the descriptors are, how RVAs become file offsets, and
// the free room left at the end of the ".idata" section.
struct PeLayout {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    uint32_t difference = 0;   // VirtualAddress - PointerToRawData of the import section
    uint64_t descriptors = 0;  // file offset of the first import descriptor
    uint64_t room_end = 0;     // file offset just past the room
    uint64_t room_size = 0;
    bool wide = false;  // PE32+: lookup entries are 8 bytes, the ordinal flag is bit 63
};

struct SectionHeader {
    uint8_t name[8];
    uint32_t virtual_size, virtual_address, raw_size, raw_pointer;
};

// Reads section header `index` of the table at `table`; false when it lies outside.
bool read_section(const uint8_t* bytes, size_t size, uint64_t table, uint64_t index,
                  SectionHeader& out) {
    uint64_t at = table + index * kSectionHeaderSize;
    if (!fits(at, kSectionHeaderSize, size)) return false;
    std::memcpy(out.name, bytes + at, 8);
    return read_le(bytes, size, at + 8, out.virtual_size) &&
           read_le(bytes, size, at + 12, out.virtual_address) &&
           read_le(bytes, size, at + 16, out.raw_size) &&
           read_le(bytes, size, at + 20, out.raw_pointer);
}

// A section name equals ".idata" ignoring letter case, comparing at most 8 characters.
bool is_idata(const uint8_t (&name)[8]) {
    static const char kIdata[8] = {'.', 'i', 'd', 'a', 't', 'a', 0, 0};
    for (size_t i = 0; i < 8; ++i) {
        if (bounded::lower_ascii(static_cast<char>(name[i])) != kIdata[i]) return false;
        if (kIdata[i] == 0) return true;
    }
    return true;
}

// The file offset of an RVA under the import section's difference (32-bit arithmetic, so an
// RVA below the difference wraps to an offset far outside any image).
uint64_t offset_of(const PeLayout& pe, uint32_t rva) {
    return static_cast<uint32_t>(rva - pe.difference);
}

// Finds the import directory and the room. False when a header lies outside the image or the
// import directory's RVA lies in no section (a module without imports included).
bool read_layout(uint8_t* bytes, size_t size, PeLayout& pe) {
    pe.bytes = bytes;
    pe.size = size;
    uint32_t nt = 0, import_rva = 0;
    uint16_t section_count = 0, optional_size = 0, magic = 0;
    if (!read_le(bytes, size, kLfanewOffset, nt) ||
        !read_le(bytes, size, uint64_t{nt} + kSectionCountOffset, section_count) ||
        !read_le(bytes, size, uint64_t{nt} + kOptionalSizeOffset, optional_size) ||
        !read_le(bytes, size, uint64_t{nt} + kOptionalMagicOffset, magic))
        return false;
    // Only a PE32+ header needs telling apart: any other magic is read as PE32, as it always was.
    pe.wide = magic == kPe32PlusMagic;
    const uint64_t directory = pe.wide ? kImportDirectoryOffset64 : kImportDirectoryOffset;
    if (!read_le(bytes, size, uint64_t{nt} + directory, import_rva)) return false;
    uint64_t table = uint64_t{nt} + 24 + optional_size;
    if (!fits(table, section_count * kSectionHeaderSize, size)) return false;

    bool found = false;
    for (uint64_t i = 0; i < section_count && !found; ++i) {
        SectionHeader s;
        if (!read_section(bytes, size, table, i, s)) return false;
        if (import_rva >= s.virtual_address && import_rva - s.virtual_address < s.virtual_size) {
            pe.difference = s.virtual_address - s.raw_pointer;
            found = true;
        }
    }
    if (!found) return false;
    pe.descriptors = offset_of(pe, import_rva);

    for (uint64_t i = 0; i < section_count; ++i) {
        SectionHeader s;
        if (!read_section(bytes, size, table, i, s)) return false;
        if (!is_idata(s.name)) continue;
        pe.room_end = uint64_t{s.raw_pointer} + s.raw_size;
        pe.room_size = s.raw_size > s.virtual_size ? s.raw_size - s.virtual_size : 0;
        // A name placed in the room is addressed with the import section's difference; when
        // ".idata" is another section mapped differently that address would be wrong, so such
        // a room is not used and a name that needs it does not fit.
        if (s.virtual_address - s.raw_pointer != pe.difference) pe.room_size = 0;
        break;
    }
    return true;
}

// Reads the `Name` RVA of descriptor `index`; false when the descriptor lies outside.
bool descriptor_name(const PeLayout& pe, uint64_t index, uint64_t& at, uint32_t& name_rva) {
    at = pe.descriptors + index * kDescriptorSize;
    return read_le(pe.bytes, pe.size, at + 12, name_rva);
}

// One DLL-name pass: every descriptor naming `sought` (any letter case) is made to name
// `replacement`, in place when it fits, else in the room (which shrinks from its end).
RewriteStatus rename_dll(PeLayout& pe, std::string_view sought, std::string_view replacement) {
    for (uint64_t i = 0;; ++i) {
        uint64_t at = 0;
        uint32_t name_rva = 0;
        if (!descriptor_name(pe, i, at, name_rva)) return RewriteStatus::failed;
        if (name_rva == 0) return RewriteStatus::ok;
        uint64_t name = offset_of(pe, name_rva);
        Match m = compare_c_string(pe.bytes, pe.size, name, sought, true);
        if (m == Match::outside) return RewriteStatus::failed;
        if (m == Match::different) continue;

        uint64_t length = replacement.size();
        if (length <= sought.size()) {  // a match has exactly the sought name's length
            std::memcpy(pe.bytes + name, replacement.data(), length);
            pe.bytes[name + length] = 0;
            continue;
        }
        if (pe.room_size < length + 1) return RewriteStatus::no_room;
        uint64_t start = pe.room_end - length - 1;
        if (!fits(start, length + 1, pe.size)) return RewriteStatus::failed;
        std::memcpy(pe.bytes + start, replacement.data(), length);
        pe.bytes[start + length] = 0;
        bounded::write_u32(pe.bytes, pe.size, at + 12,
                           static_cast<uint32_t>(start + pe.difference));
        pe.room_end = start;
        pe.room_size -= length + 1;
    }
}

// Reads the lookup entry at `at`: 4 bytes in PE32, 8 in PE32+.
bool read_entry(const PeLayout& pe, uint64_t at, uint64_t& entry) {
    if (!pe.wide) {
        uint32_t narrow = 0;
        if (!read_le(pe.bytes, pe.size, at, narrow)) return false;
        entry = narrow;
        return true;
    }
    return read_le(pe.bytes, pe.size, at, entry);
}

// One import-name pass: in the lookup tables of the descriptors that name `self_name`, every
// import by the exact name `old_name` is renamed `new_name` (same length); imports by ordinal
// are skipped.
RewriteStatus rename_import(PeLayout& pe, std::string_view self_name, std::string_view old_name,
                            std::string_view new_name) {
    for (uint64_t i = 0;; ++i) {
        uint64_t at = 0;
        uint32_t name_rva = 0;
        if (!descriptor_name(pe, i, at, name_rva)) return RewriteStatus::failed;
        if (name_rva == 0) return RewriteStatus::ok;
        Match m = compare_c_string(pe.bytes, pe.size, offset_of(pe, name_rva), self_name, true);
        if (m == Match::outside) return RewriteStatus::failed;
        if (m == Match::different) continue;

        uint32_t original_first_thunk = 0, first_thunk = 0;
        if (!read_le(pe.bytes, pe.size, at, original_first_thunk) ||
            !read_le(pe.bytes, pe.size, at + 16, first_thunk))
            return RewriteStatus::failed;
        uint32_t table_rva = original_first_thunk != 0 ? original_first_thunk : first_thunk;
        if (table_rva == 0) continue;
        uint64_t table = offset_of(pe, table_rva);
        const uint64_t entry_size = pe.wide ? 8 : 4;
        const uint64_t ordinal_flag = pe.wide ? kOrdinalFlag64 : kOrdinalFlag;
        for (uint64_t j = 0;; ++j) {
            uint64_t entry = 0;
            if (!read_entry(pe, table + entry_size * j, entry)) return RewriteStatus::failed;
            if (entry == 0) break;
            if (entry & ordinal_flag) continue;
            // A name entry's RVA is 31 bits wide in both forms.
            uint64_t name = offset_of(pe, static_cast<uint32_t>(entry)) + 2;  // past the hint
            Match n = compare_c_string(pe.bytes, pe.size, name, old_name, false);
            if (n == Match::outside) return RewriteStatus::failed;
            if (n == Match::equal) std::memcpy(pe.bytes + name, new_name.data(), new_name.size());
        }
    }
}

// The NUL-terminated string at `offset`; false when its NUL lies outside the buffer.
bool read_c_string(const uint8_t* bytes, size_t size, uint64_t offset, std::string_view& out) {
    if (offset >= size) return false;
    const void* nul = std::memchr(bytes + offset, 0, size - offset);
    if (nul == nullptr) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes + offset),
                           static_cast<const uint8_t*>(nul) - (bytes + offset));
    return true;
}

}  // namespace

// Rewrites the import table of the PE32 image in bytes[0, size). Returns failed for an image
// without an import directory or with any offset outside the buffer, no_room when a longer name
// has no room (the passes done before stay done), ok otherwise.
RewriteStatus rewrite_pe_imports(uint8_t* bytes, size_t size, std::string_view self_name,
                                 std::string_view phi_name) {
    if (bytes == nullptr) return RewriteStatus::failed;
    self_name = bounded::until_nul(self_name);
    phi_name = bounded::until_nul(phi_name);
    PeLayout pe;
    if (!read_layout(bytes, size, pe)) return RewriteStatus::failed;

    // The interpreter's DLL names of old, "ruby.exe", and those of the x64 interpreter this
    // launcher carries (the name its import library gives, with either C runtime).
    static constexpr std::string_view kInterpreterDlls[] = {
        "mswin32-ruby16.dll", "mingw32-ruby16.dll",     "cygwin-ruby16.dll",
        "ruby.exe",           "x64-msvcrt-ruby310.dll", "x64-ucrt-ruby310.dll"};
    for (std::string_view dll : kInterpreterDlls) {
        RewriteStatus status = rename_dll(pe, dll, self_name);
        if (status != RewriteStatus::ok) return status;
    }
    if (!phi_name.empty()) {
        RewriteStatus status = rename_dll(pe, "phi.so", phi_name);
        if (status != RewriteStatus::ok) return status;
    }
    RewriteStatus status = rename_import(pe, self_name, "rb_require", "mx_require");
    if (status != RewriteStatus::ok) return status;
    return rename_import(pe, self_name, "rb_f_require", "mx_f_require");
}

RewriteStatus bind_pe_imports(uint8_t* bytes, size_t size, std::string_view dll,
                              ExportResolver resolve, void* context) {
    if (bytes == nullptr || resolve == nullptr) return RewriteStatus::failed;
    PeLayout pe;
    if (!read_layout(bytes, size, pe)) return RewriteStatus::failed;
    const uint64_t entry_size = pe.wide ? 8 : 4;
    const uint64_t ordinal_flag = pe.wide ? kOrdinalFlag64 : kOrdinalFlag;

    // Everything is resolved before a byte changes, so a refusal leaves the image as it was.
    struct Slot {
        uint64_t at, address;
    };
    std::vector<Slot> slots;
    std::vector<uint64_t> kept;  // descriptors that stay, in their order
    uint64_t count = 0;
    for (;; ++count) {
        uint64_t at = 0;
        uint32_t name_rva = 0;
        if (!descriptor_name(pe, count, at, name_rva)) return RewriteStatus::failed;
        if (name_rva == 0) break;
        if (!fits(at, kDescriptorSize, size)) return RewriteStatus::failed;
        Match m = compare_c_string(bytes, size, offset_of(pe, name_rva), dll, true);
        if (m == Match::outside) return RewriteStatus::failed;
        if (m == Match::different) {
            kept.push_back(at);
            continue;
        }
        uint32_t original_first_thunk = 0, first_thunk = 0;
        if (!read_le(bytes, size, at, original_first_thunk) ||
            !read_le(bytes, size, at + 16, first_thunk) || first_thunk == 0)
            return RewriteStatus::failed;
        const uint64_t lookup =
            offset_of(pe, original_first_thunk != 0 ? original_first_thunk : first_thunk);
        const uint64_t addresses = offset_of(pe, first_thunk);
        for (uint64_t j = 0;; ++j) {
            uint64_t entry = 0;
            if (!read_entry(pe, lookup + entry_size * j, entry)) return RewriteStatus::failed;
            if (entry == 0) break;
            uint64_t address = 0;
            if (entry & ordinal_flag) {
                address =
                    resolve(std::string_view(), static_cast<uint16_t>(entry & 0xFFFF), context);
            } else {
                std::string_view name;
                if (!read_c_string(bytes, size, offset_of(pe, static_cast<uint32_t>(entry)) + 2,
                                   name))
                    return RewriteStatus::failed;
                // A name is never empty; an empty one would ask for an ordinal.
                address = name.empty() ? 0 : resolve(name, 0, context);
            }
            if (address == 0) return RewriteStatus::unresolved;
            const uint64_t slot = addresses + entry_size * j;
            if (!fits(slot, entry_size, size)) return RewriteStatus::failed;
            slots.push_back({slot, address});
        }
    }

    for (const Slot& slot : slots) {
        for (uint64_t i = 0; i < entry_size; ++i)
            bytes[slot.at + i] = static_cast<uint8_t>(slot.address >> (8 * i));
    }
    uint64_t to = pe.descriptors;
    for (uint64_t from : kept) {
        std::memmove(bytes + to, bytes + from, kDescriptorSize);
        to += kDescriptorSize;
    }
    // The places the bound descriptors leave become terminators; the old terminator stays one.
    std::memset(bytes + to, 0, (count - kept.size()) * kDescriptorSize);
    return RewriteStatus::ok;
}

}  // namespace mx
