// The dynamic array found as the loader finds it, and its dependency tags, each string checked
// to end inside the string table.
#include "mx_elf_dynamic.h"

#include <cstring>

#include "mx_bytes.h"
#include "mx_elf.h"

namespace mx::elf64 {

namespace {

using bounded::fits;
using bounded::read_le;

struct Tag {
    int64_t tag;
    uint64_t value;
};

}  // namespace

const char* find_dynamic_array(const uint8_t* bytes, size_t size, const FileHeader& header,
                               DynamicArray& array) {
    array = DynamicArray{};
    bool has_dynamic = false;
    uint64_t dynamic_vaddr = 0, dynamic_size = 0;
    for (uint64_t i = 0; i < header.phnum; ++i) {
        ProgramHeader ph;
        if (const char* failed = read_program_header(bytes, size, header, i, ph)) return failed;
        if (ph.type == kPtLoad) {
            if (!fits(ph.offset, ph.filesz, size))
                return "a loadable segment lies outside the file";
            array.loads.push_back({ph.vaddr, ph.offset, ph.filesz});
        } else if (ph.type == kPtDynamic && !has_dynamic) {
            has_dynamic = true;
            dynamic_vaddr = ph.vaddr;
            dynamic_size = ph.filesz;
        }
    }
    if (!has_dynamic) return "no dynamic segment";
    array.count = dynamic_size / kDynamicEntrySize;
    if (!file_offset(array.loads, size, dynamic_vaddr, array.count * kDynamicEntrySize,
                     array.offset))
        return "the dynamic array lies outside the file";
    return nullptr;
}

const char* read_dynamic_info(const uint8_t* bytes, size_t size, DynamicInfo& info) {
    info = DynamicInfo{};
    FileHeader header;
    if (const char* failed = read_file_header(bytes, size, header)) return failed;
    read_le(bytes, size, 18, info.machine);

    DynamicArray array;
    if (const char* failed = find_dynamic_array(bytes, size, header, array)) return failed;

    std::vector<Tag> strings;
    uint64_t strtab_vaddr = 0, strsz = 0;
    bool has_strtab = false, has_strsz = false;
    for (uint64_t i = 0; i < array.count; ++i) {
        Tag entry{};
        read_dynamic_entry(bytes, size, array.offset, i, entry.tag, entry.value);
        if (entry.tag == kDtNull) break;
        switch (entry.tag) {
            case kDtNeeded:
            case kDtSoname:
            case kDtRpath:
            case kDtRunpath:
                strings.push_back(entry);
                break;
            case kDtStrtab:
                has_strtab = true;
                strtab_vaddr = entry.value;
                break;
            case kDtStrsz:
                has_strsz = true;
                strsz = entry.value;
                break;
            default:
                break;
        }
    }
    if (strings.empty()) return nullptr;
    if (!has_strtab || !has_strsz) return "the dynamic array has no string table";
    uint64_t strtab = 0;
    if (!file_offset(array.loads, size, strtab_vaddr, strsz, strtab))
        return "the dynamic string table lies outside the file";
    for (const Tag& entry : strings) {
        if (entry.value >= strsz) return "a dynamic string lies outside its table";
        const char* start = reinterpret_cast<const char*>(bytes + strtab + entry.value);
        const void* nul = std::memchr(start, 0, strsz - entry.value);
        if (nul == nullptr) return "a dynamic string runs past its table";
        std::string text(start, static_cast<const char*>(nul));
        switch (entry.tag) {
            case kDtNeeded:
                info.needed.push_back(std::move(text));
                break;
            case kDtSoname:
                info.soname = std::move(text);
                break;
            case kDtRpath:
                info.rpath = std::move(text);
                info.has_rpath = true;
                break;
            default:
                info.runpath = std::move(text);
                info.has_runpath = true;
                break;
        }
    }
    return nullptr;
}

bool names_interpreter_library(std::string_view name) {
    if (name.size() < 7 || !bounded::equals_ignoring_case(name.substr(0, 7), "libruby"))
        return false;
    for (size_t i = 7; i + 3 <= name.size(); ++i)
        if (bounded::equals_ignoring_case(name.substr(i, 3), ".so")) return true;
    return false;
}

}  // namespace mx::elf64
