// A reader of ELF64 little-endian files held in a byte buffer: the file header, program
// headers and section headers, each read with its offsets checked against the buffer. Shared
// by the module loader's import rewriting and by the packer, which finds the launcher core's
// location section through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mx::elf64 {

struct FileHeader {
    uint64_t phoff = 0, shoff = 0;
    uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
};

struct ProgramHeader {
    uint32_t type = 0, flags = 0;
    uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
};

struct SectionHeader {
    uint32_t name = 0, type = 0;
    uint64_t flags = 0, addr = 0, offset = 0, size = 0;
};

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2;
constexpr uint32_t kPfExecute = 1, kPfWrite = 2;
constexpr uint32_t kShtProgbits = 1, kShtDynsym = 11;
constexpr uint64_t kShfAlloc = 2;
constexpr uint16_t kProgramHeaderSize = 56, kSectionHeaderSize = 64;

// Each reader returns nullptr on success, else the check that failed, in words.

// The file header of an ELF64 little-endian file.
const char* read_file_header(const uint8_t* bytes, size_t size, FileHeader& header);

// Program header `index` (< header.phnum; entries at least 56 bytes apart).
const char* read_program_header(const uint8_t* bytes, size_t size, const FileHeader& header,
                                uint64_t index, ProgramHeader& out);

// Section header `index`, with entries `header.shentsize` (at least 64) bytes apart.
const char* read_section_header(const uint8_t* bytes, size_t size, const FileHeader& header,
                                uint64_t index, SectionHeader& out);

// The number of section headers: e_shnum, or section 0's size when e_shnum is 0 and there is
// a table (the extended count); 0 when there is no section table.
const char* section_count(const uint8_t* bytes, size_t size, const FileHeader& header,
                          uint64_t& count);

struct SectionSpan {
    uint64_t offset = 0;  // file offset of the section's bytes
    uint64_t size = 0;
};

enum class SectionLookup {
    found,
    not_elf,        // not a little-endian ELF64 file, or its section headers are damaged
    missing,        // no section of that name
    no_file_bytes,  // the section exists but is not allocated PROGBITS inside the file
};

// Looks up section `name` through the section headers of bytes[0, size). For anything but
// found, `failed_check` says which check failed.
SectionLookup find_section(const uint8_t* bytes, size_t size, std::string_view name,
                           SectionSpan& span, const char** failed_check = nullptr);

}  // namespace mx::elf64
