// Import rewriting of ELF64 little-endian shared objects: DT_NEEDED entries of the interpreter
// library are taken out of the dynamic array (the running executable carries the interpreter),
// and the names of the undefined dynamic symbols rb_require and rb_f_require are changed in the
// dynamic string table that the dynamic loader reads. A "phi.so" entry stays: the system loader
// binds it to the loaded phi module by that module's own name.
//
// The whole image is parsed and every change planned before the first byte is written, so a
// malformed image, or a string shared with one that must stay, leaves the bytes untouched.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mx_bytes.h"
#include "mx_elf.h"
#include "mx_elf_dynamic.h"
#include "mx_image.h"

namespace mx {
namespace {

using bounded::fits;
using bounded::read_le;
using namespace elf64;

// Who points at a string of the dynamic string table, so that a change to one string can be
// checked against every other string sharing its bytes.
enum class RefKind { needed, needed_version_file, undefined_symbol, other };

struct StringRef {
    uint64_t offset;  // inside the string table
    RefKind kind;
};

struct ElfImage {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::vector<LoadSegment> loads;
    uint64_t dynamic = 0, dynamic_count = 0;  // file offset and number of 16-byte entries
    uint64_t strtab = 0, strsz = 0;           // file offset and size of the string table
    uint64_t symtab = 0, syment = kSymbolSize, symcount = 0;
    std::vector<uint64_t> needed;         // DT_NEEDED string offsets, in order
    std::vector<uint64_t> needed_index;   // and the index of each in the dynamic array
    std::vector<uint64_t> version_files;  // string offsets of version requirements' files
    std::vector<StringRef> refs;
};

struct DynamicTags {
    bool has_strtab = false, has_strsz = false, has_symtab = false;
    bool has_hash = false, has_gnu_hash = false, has_verneed = false, has_verdef = false;
    uint64_t strtab = 0, strsz = 0, symtab = 0, syment = kSymbolSize, hash = 0, gnu_hash = 0;
    uint64_t verneed = 0, verneednum = 0, verdef = 0, verdefnum = 0;
};

// Maps [vaddr, vaddr + length) to a file offset through the PT_LOAD segment that holds it
// within its file part. False when no segment holds the whole range.
bool map_address(const ElfImage& elf, uint64_t vaddr, uint64_t length, uint64_t& offset) {
    return file_offset(elf.loads, elf.size, vaddr, length, offset);
}

// Reads the ELF header and the program headers: the PT_LOAD segments (each must lie inside the
// image) and the dynamic array.
bool read_headers(ElfImage& elf, FileHeader& header) {
    if (read_file_header(elf.bytes, elf.size, header) != nullptr) return false;
    if (header.phnum == 0 || header.phentsize < kProgramHeaderSize) return false;
    if (!fits(header.phoff, uint64_t{header.phnum} * header.phentsize, elf.size)) return false;
    DynamicArray array;
    if (find_dynamic_array(elf.bytes, elf.size, header, array) != nullptr) return false;
    elf.loads = std::move(array.loads);
    elf.dynamic = array.offset;
    elf.dynamic_count = array.count;
    return true;
}

// The tags taken as they are.
constexpr TagField<DynamicTags> kTagFields[] = {
    {kDtStrtab, &DynamicTags::strtab, &DynamicTags::has_strtab},
    {kDtStrsz, &DynamicTags::strsz, &DynamicTags::has_strsz},
    {kDtSymtab, &DynamicTags::symtab, &DynamicTags::has_symtab},
    {kDtSyment, &DynamicTags::syment, nullptr},
    {kDtHash, &DynamicTags::hash, &DynamicTags::has_hash},
    {kDtGnuHash, &DynamicTags::gnu_hash, &DynamicTags::has_gnu_hash},
    {kDtVerneed, &DynamicTags::verneed, &DynamicTags::has_verneed},
    {kDtVerneednum, &DynamicTags::verneednum, nullptr},
    {kDtVerdef, &DynamicTags::verdef, &DynamicTags::has_verdef},
    {kDtVerdefnum, &DynamicTags::verdefnum, nullptr},
};

// Collects the dynamic tags that matter, and the DT_NEEDED entries and other string-valued
// tags as references into the string table.
bool read_dynamic(ElfImage& elf, DynamicTags& tags) {
    for (uint64_t i = 0; i < elf.dynamic_count; ++i) {
        int64_t tag = 0;
        uint64_t value = 0;
        if (!read_dynamic_entry(elf.bytes, elf.size, elf.dynamic, i, tag, value)) return false;
        switch (tag) {
            case kDtNull:
                return true;
            case kDtNeeded:
                elf.needed.push_back(value);
                elf.needed_index.push_back(i);
                elf.refs.push_back({value, RefKind::needed});
                break;
            case kDtSoname:
            case kDtRpath:
            case kDtRunpath:
            case kDtAuxiliary:
            case kDtFilter:
            case kDtConfig:
            case kDtDepaudit:
            case kDtAudit:
                elf.refs.push_back({value, RefKind::other});
                break;
            default:
                record_tag(tags, kTagFields, tag, value);
                break;
        }
    }
    return true;  // no DT_NULL within the segment: the array simply ends there
}

// Number of dynamic symbols from the section table's SHT_DYNSYM section at DT_SYMTAB.
// `found` stays false when there is no section table or no such section.
bool count_from_sections(const ElfImage& elf, const FileHeader& header, const DynamicTags& tags,
                         uint64_t& count, bool& found) {
    uint64_t sections = 0;
    if (section_count(elf.bytes, elf.size, header, sections) != nullptr) return false;
    for (uint64_t i = 0; i < sections; ++i) {
        SectionHeader section;
        if (read_section_header(elf.bytes, elf.size, header, i, section) != nullptr) return false;
        if (section.type == kShtDynsym && section.addr == tags.symtab) {
            count = section.size / elf.syment;
            found = true;
            return true;
        }
    }
    return true;
}

// Number of dynamic symbols from DT_HASH (its chain count) or DT_GNU_HASH (one past the last
// symbol reached from the buckets).
bool count_from_hash(const ElfImage& elf, const DynamicTags& tags, uint64_t& count) {
    uint64_t at = 0;
    if (tags.has_hash) {
        uint32_t nchain = 0;
        if (!map_address(elf, tags.hash, 8, at) || !read_le(elf.bytes, elf.size, at + 4, nchain))
            return false;
        count = nchain;
        return true;
    }
    if (!tags.has_gnu_hash) return false;
    uint32_t nbuckets = 0, symoffset = 0, bloom_size = 0;
    if (!map_address(elf, tags.gnu_hash, 16, at) || !read_le(elf.bytes, elf.size, at, nbuckets) ||
        !read_le(elf.bytes, elf.size, at + 4, symoffset) ||
        !read_le(elf.bytes, elf.size, at + 8, bloom_size))
        return false;
    uint64_t buckets = at + 16 + uint64_t{bloom_size} * 8;
    if (!fits(buckets, uint64_t{nbuckets} * 4, elf.size)) return false;
    uint32_t last = 0;
    for (uint64_t i = 0; i < nbuckets; ++i) {
        uint32_t bucket = 0;
        read_le(elf.bytes, elf.size, buckets + 4 * i, bucket);
        last = std::max(last, bucket);
    }
    if (last == 0) {
        count = symoffset;
        return true;
    }
    if (last < symoffset) return false;
    uint64_t chains = buckets + uint64_t{nbuckets} * 4;
    for (uint64_t index = last;; ++index) {
        uint32_t hash = 0;
        if (!read_le(elf.bytes, elf.size, chains + 4 * (index - symoffset), hash)) return false;
        if (hash & 1) {
            count = index + 1;
            return true;
        }
    }
}

// Finds the dynamic symbol table and records every symbol's name as a reference.
bool read_symbols(ElfImage& elf, const FileHeader& header, const DynamicTags& tags) {
    if (!tags.has_symtab || tags.syment < kSymbolSize) return false;
    elf.syment = tags.syment;
    bool found = false;
    if (!count_from_sections(elf, header, tags, elf.symcount, found)) return false;
    if (!found && !count_from_hash(elf, tags, elf.symcount)) return false;
    if (elf.symcount > elf.size / elf.syment) return false;
    if (!map_address(elf, tags.symtab, elf.symcount * elf.syment, elf.symtab)) return false;
    for (uint64_t i = 0; i < elf.symcount; ++i) {
        uint64_t at = elf.symtab + i * elf.syment;
        uint32_t name = 0;
        uint16_t section = 0;
        if (!read_le(elf.bytes, elf.size, at, name) ||
            !read_le(elf.bytes, elf.size, at + 6, section))
            return false;
        elf.refs.push_back({name, section == 0 ? RefKind::undefined_symbol : RefKind::other});
    }
    return true;
}

// Records the names of `count` auxiliary version entries chained from `at`, each with its name
// at `name_at` and the offset of the next just after it; a zero offset ends the chain.
template <typename Spend>
bool read_aux_names(ElfImage& elf, uint64_t at, uint16_t count, uint64_t name_at, Spend& spend) {
    for (uint16_t j = 0; j < count; ++j) {
        uint32_t name = 0, next = 0;
        if (!read_le(elf.bytes, elf.size, at + name_at, name) ||
            !read_le(elf.bytes, elf.size, at + name_at + 4, next))
            return false;
        if (!spend()) return false;
        elf.refs.push_back({name, RefKind::other});
        if (next == 0) break;
        at += next;
    }
    return true;
}

// Records the file names and version names of the version requirements and definitions.
// Entries are chained by forward offsets; a zero offset ends a chain.
bool read_versions(ElfImage& elf, const DynamicTags& tags) {
    uint64_t at = 0;
    // Real records never overlap and take at least 8 bytes each, so more visits than that
    // means chains that loop over the same bytes.
    uint64_t budget = elf.size / 8;
    auto spend = [&budget] { return budget-- > 0; };
    if (tags.has_verneed && tags.verneednum > 0) {
        if (!map_address(elf, tags.verneed, 16, at)) return false;
        for (uint64_t i = 0; i < tags.verneednum; ++i) {
            uint16_t cnt = 0;
            uint32_t file = 0, aux = 0, next = 0;
            if (!read_le(elf.bytes, elf.size, at + 2, cnt) ||
                !read_le(elf.bytes, elf.size, at + 4, file) ||
                !read_le(elf.bytes, elf.size, at + 8, aux) ||
                !read_le(elf.bytes, elf.size, at + 12, next))
                return false;
            if (!spend()) return false;
            elf.refs.push_back({file, RefKind::needed_version_file});
            elf.version_files.push_back(file);
            // Vernaux: the version's name at 8, the next entry's offset at 12.
            if (!read_aux_names(elf, at + aux, cnt, 8, spend)) return false;
            if (next == 0) break;
            at += next;
        }
    }
    if (tags.has_verdef && tags.verdefnum > 0) {
        if (!map_address(elf, tags.verdef, 20, at)) return false;
        for (uint64_t i = 0; i < tags.verdefnum; ++i) {
            uint16_t cnt = 0;
            uint32_t aux = 0, next = 0;
            if (!read_le(elf.bytes, elf.size, at + 6, cnt) ||
                !read_le(elf.bytes, elf.size, at + 12, aux) ||
                !read_le(elf.bytes, elf.size, at + 16, next))
                return false;
            if (!spend()) return false;
            // Verdaux: the name at 0, the next entry's offset at 4.
            if (!read_aux_names(elf, at + aux, cnt, 0, spend)) return false;
            if (next == 0) break;
            at += next;
        }
    }
    return true;
}

// Parses everything the rewriting needs; false for a malformed or truncated image.
bool parse(ElfImage& elf) {
    DynamicTags tags;
    FileHeader header;
    if (!read_headers(elf, header) || !read_dynamic(elf, tags)) return false;
    if (!tags.has_strtab || !tags.has_strsz) return false;
    elf.strsz = tags.strsz;
    if (!map_address(elf, tags.strtab, tags.strsz, elf.strtab)) return false;
    if (!read_symbols(elf, header, tags) || !read_versions(elf, tags)) return false;
    // Every string anything points at must end inside the string table: it is enough that a
    // NUL follows the highest such offset.
    if (elf.refs.empty()) return true;
    const uint64_t highest =
        std::max_element(elf.refs.begin(), elf.refs.end(),
                         [](const StringRef& a, const StringRef& b) { return a.offset < b.offset; })
            ->offset;
    return highest < elf.strsz &&
           std::memchr(elf.bytes + elf.strtab + highest, 0, elf.strsz - highest) != nullptr;
}

std::string_view string_at(const ElfImage& elf, uint64_t offset) {
    return reinterpret_cast<const char*>(elf.bytes + elf.strtab + offset);  // ends inside: parse()
}

// A planned change: the name of an undefined symbol at `offset` of the string table becomes
// `name`.
struct Edit {
    uint64_t offset;
    std::string_view name;
};

// True when changing the string at `edit.offset` would also change a string that some other
// reference points at (a string sharing its bytes, suffix-merged by the linker).
bool touches_other_string(const ElfImage& elf, const Edit& edit) {
    // The new name is never longer than the old one, so its bytes and NUL lie within the old
    // string and its NUL.
    const uint8_t* old_name = elf.bytes + elf.strtab + edit.offset;
    uint64_t first = UINT64_MAX, last = 0;  // changed positions, in string-table offsets
    for (size_t k = 0; k <= edit.name.size(); ++k) {
        uint8_t now = k < edit.name.size() ? static_cast<uint8_t>(edit.name[k]) : 0;
        if (old_name[k] != now) {
            first = std::min<uint64_t>(first, edit.offset + k);
            last = edit.offset + k;
        }
    }
    if (first == UINT64_MAX) return false;
    // A string pointed at from `start` (the beginning of the NUL-delimited run holding the
    // edited name) up to the last changed byte contains a changed byte.
    uint64_t start = edit.offset;
    while (start > 0 && elf.bytes[elf.strtab + start - 1] != 0) --start;
    auto it = std::lower_bound(elf.refs.begin(), elf.refs.end(), start,
                               [](const StringRef& r, uint64_t v) { return r.offset < v; });
    for (; it != elf.refs.end() && it->offset <= last; ++it) {
        bool same_role = it->offset == edit.offset && it->kind == RefKind::undefined_symbol;
        if (!same_role) return true;
    }
    return false;
}

// The dynamic-array indices of the interpreter library's DT_NEEDED entries. False when a version
// requirement names such a library: the loader insists on finding every file a requirement
// names among the loaded objects, so the entry cannot go.
bool plan_interpreter_removal(const ElfImage& elf, std::vector<uint64_t>& removed) {
    for (size_t i = 0; i < elf.needed.size(); ++i)
        if (names_interpreter_library(string_at(elf, elf.needed[i])))
            removed.push_back(elf.needed_index[i]);
    for (uint64_t file : elf.version_files)
        if (names_interpreter_library(string_at(elf, file))) return removed.empty();
    return true;
}

// Takes the entries at `removed` (ascending) out of the dynamic array: the later entries move up
// and DT_NULL entries fill the freed slots at the end, so the array keeps its size.
void remove_dynamic_entries(const ElfImage& elf, uint8_t* bytes,
                            const std::vector<uint64_t>& removed) {
    if (removed.empty()) return;
    uint8_t* array = bytes + elf.dynamic;
    uint64_t kept = 0;
    size_t next_removed = 0;
    for (uint64_t i = 0; i < elf.dynamic_count; ++i) {
        if (next_removed < removed.size() && removed[next_removed] == i) {
            ++next_removed;
            continue;
        }
        if (kept != i) std::memmove(array + 16 * kept, array + 16 * i, 16);
        ++kept;
    }
    std::memset(array + 16 * kept, 0, 16 * (elf.dynamic_count - kept));
}

void add_edit(std::vector<Edit>& edits, Edit edit) {
    for (const Edit& e : edits)
        if (e.offset == edit.offset) return;
    edits.push_back(edit);
}

void plan_symbol(const ElfImage& elf, std::string_view old_name, std::string_view new_name,
                 std::vector<Edit>& edits) {
    for (uint64_t i = 0; i < elf.symcount; ++i) {
        uint64_t at = elf.symtab + i * elf.syment;
        uint32_t name = 0;
        uint16_t section = 0;
        read_le(elf.bytes, elf.size, at, name);
        read_le(elf.bytes, elf.size, at + 6, section);
        if (section == 0 && bounded::compare_c_string(elf.bytes + elf.strtab, elf.strsz, name,
                                                      old_name, false) == bounded::Match::equal)
            add_edit(edits, {name, new_name});
    }
}

}  // namespace

// Rewrites the imports of the ELF64 little-endian shared object in bytes[0, size). failed (and
// nothing changed) for anything malformed, truncated or not ELF64/LE, when a string to change
// shares bytes with one that must stay, or when a version requirement names the interpreter
// library; ok otherwise.
RewriteStatus rewrite_elf_imports(uint8_t* bytes, size_t size) {
    if (bytes == nullptr) return RewriteStatus::failed;
    ElfImage elf;
    elf.bytes = bytes;
    elf.size = size;
    if (!parse(elf)) return RewriteStatus::failed;

    std::vector<uint64_t> removed;
    if (!plan_interpreter_removal(elf, removed)) return RewriteStatus::failed;
    std::vector<Edit> edits;
    plan_symbol(elf, "rb_require", "mx_require", edits);
    plan_symbol(elf, "rb_f_require", "mx_f_require", edits);
    // Ordered by offset for touches_other_string's search; most images have nothing to rename.
    if (!edits.empty())
        std::sort(elf.refs.begin(), elf.refs.end(),
                  [](const StringRef& a, const StringRef& b) { return a.offset < b.offset; });
    for (const Edit& e : edits)
        if (touches_other_string(elf, e)) return RewriteStatus::failed;

    for (const Edit& e : edits) {
        uint8_t* at = bytes + elf.strtab + e.offset;
        std::memcpy(at, e.name.data(), e.name.size());
        at[e.name.size()] = 0;
    }
    remove_dynamic_entries(elf, bytes, removed);
    return RewriteStatus::ok;
}

}  // namespace mx
