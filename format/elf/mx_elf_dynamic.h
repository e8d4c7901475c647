// The dynamic array of an ELF64 shared object, found through the PT_LOAD segments as the loader
// finds it, and what it tells the dynamic loader about dependencies: the DT_NEEDED names, its
// own DT_SONAME and its search paths. Shared by the packer, which follows the libraries a
// module needs, and by the launcher, which loads the packed ones first, rewrites their imports
// and plans which of their pages it lends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mx_bytes.h"
#include "mx_elf.h"

namespace mx::elf64 {

constexpr uint16_t kMachineX86_64 = 62;

// The dynamic array's tags (d_tag) read here.
constexpr int64_t kDtNull = 0, kDtNeeded = 1, kDtPltrelsz = 2, kDtPltgot = 3, kDtHash = 4,
                  kDtStrtab = 5, kDtSymtab = 6, kDtRela = 7, kDtRelasz = 8, kDtRelaent = 9,
                  kDtStrsz = 10, kDtSyment = 11, kDtInit = 12, kDtSoname = 14, kDtRpath = 15,
                  kDtRel = 17, kDtPltrel = 20, kDtTextrel = 22, kDtJmprel = 23, kDtInitArray = 25,
                  kDtFiniArray = 26, kDtInitArraysz = 27, kDtFiniArraysz = 28, kDtRunpath = 29,
                  kDtFlags = 30, kDtPreinitArray = 32, kDtSymtabShndx = 34, kDtRelr = 36,
                  kDtGnuHash = 0x6ffffef5, kDtConfig = 0x6ffffefa, kDtDepaudit = 0x6ffffefb,
                  kDtAudit = 0x6ffffefc, kDtVersym = 0x6ffffff0, kDtVerdef = 0x6ffffffc,
                  kDtVerdefnum = 0x6ffffffd, kDtVerneed = 0x6ffffffe, kDtVerneednum = 0x6fffffff,
                  kDtAuxiliary = 0x7ffffffd, kDtFilter = 0x7fffffff;
constexpr uint64_t kDynamicEntrySize = 16, kSymbolSize = 24;

// A PT_LOAD segment's file bytes and the address they are loaded at.
struct LoadSegment {
    uint64_t vaddr = 0, offset = 0, filesz = 0;
};

// The file offset of [vaddr, vaddr + length) through the first of `loads` (anything with a
// vaddr, offset and filesz) whose file part holds it all; false when none does, or when that
// part lies outside the file of `size` bytes.
template <typename Load>
bool file_offset(const std::vector<Load>& loads, size_t size, uint64_t vaddr, uint64_t length,
                 uint64_t& offset) {
    for (const Load& load : loads) {
        if (vaddr < load.vaddr) continue;
        const uint64_t into = vaddr - load.vaddr;
        if (into > load.filesz || length > load.filesz - into) continue;
        offset = load.offset + into;
        return bounded::fits(offset, length, size);
    }
    return false;
}

struct DynamicArray {
    std::vector<LoadSegment> loads;  // the PT_LOAD segments, in order, each inside the file
    uint64_t offset = 0, count = 0;  // file offset and number of entries
};

// Finds the dynamic array of the first PT_DYNAMIC segment through the PT_LOAD segments.
// Returns nullptr, or the check that failed, in words.
const char* find_dynamic_array(const uint8_t* bytes, size_t size, const FileHeader& header,
                               DynamicArray& array);

// Entry `index` of the dynamic array at file offset `dynamic`; false when it lies outside the
// file of `size` bytes.
inline bool read_dynamic_entry(const uint8_t* bytes, size_t size, uint64_t dynamic, uint64_t index,
                               int64_t& tag, uint64_t& value) {
    const uint64_t at = dynamic + kDynamicEntrySize * index;
    return bounded::read_le(bytes, size, at, tag) && bounded::read_le(bytes, size, at + 8, value);
}

// Where a tag's value goes in a reader's record of the tags, and the flag that says it was there
// (none where a default stands in for a missing tag).
template <typename Tags>
struct TagField {
    int64_t tag;
    uint64_t Tags::*value;
    bool Tags::*seen;
};

// Records `value` in the field that `fields` names for `tag`, if any.
template <typename Tags, size_t N>
void record_tag(Tags& tags, const TagField<Tags> (&fields)[N], int64_t tag, uint64_t value) {
    for (const TagField<Tags>& field : fields) {
        if (field.tag != tag) continue;
        tags.*field.value = value;
        if (field.seen != nullptr) tags.*field.seen = true;
        return;
    }
}

struct DynamicInfo {
    uint16_t machine = 0;             // e_machine
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string soname;               // DT_SONAME, "" when there is none
    std::string rpath, runpath;       // DT_RPATH and DT_RUNPATH, ":"-separated as written
    bool has_rpath = false, has_runpath = false;
};

// Reads the dynamic information of the ELF64 little-endian object in bytes[0, size). Returns
// nullptr, or the check that failed, in words: not ELF64, no dynamic segment, or a table or
// string outside the file. Never reads outside the buffer.
const char* read_dynamic_info(const uint8_t* bytes, size_t size, DynamicInfo& info);

// Whether a DT_NEEDED name is the interpreter's shared library ("libruby" then ".so" somewhere
// after it, in any letter case), which the launcher itself stands in for.
bool names_interpreter_library(std::string_view name);

}  // namespace mx::elf64
