#include "mx_elf.h"

#include <cstring>

#include "mx_bytes.h"

namespace mx::elf64 {

namespace {

using bounded::fits;
using bounded::read_le;

}  // namespace

const char* read_file_header(const uint8_t* bytes, size_t size, FileHeader& header) {
    if (bytes == nullptr || size < 4 ||
        std::memcmp(bytes,
                    "\x7f"
                    "ELF",
                    4) != 0)
        return "not an ELF file";
    if (size < 64) return "the ELF header is cut short";
    if (bytes[4] != 2 || bytes[5] != 1) return "not a 64-bit little-endian ELF file";
    read_le(bytes, size, 32, header.phoff);
    read_le(bytes, size, 40, header.shoff);
    read_le(bytes, size, 54, header.phentsize);
    read_le(bytes, size, 56, header.phnum);
    read_le(bytes, size, 58, header.shentsize);
    read_le(bytes, size, 60, header.shnum);
    read_le(bytes, size, 62, header.shstrndx);
    return nullptr;
}

const char* read_program_header(const uint8_t* bytes, size_t size, const FileHeader& header,
                                uint64_t index, ProgramHeader& out) {
    if (header.phentsize < kProgramHeaderSize) return "the program header entries are too small";
    if (index >= header.phnum) return "no such program header";
    const uint64_t at = header.phoff + index * header.phentsize;
    if (!fits(at, kProgramHeaderSize, size)) return "the program headers lie outside the file";
    read_le(bytes, size, at, out.type);
    read_le(bytes, size, at + 4, out.flags);
    read_le(bytes, size, at + 8, out.offset);
    read_le(bytes, size, at + 16, out.vaddr);
    read_le(bytes, size, at + 32, out.filesz);
    read_le(bytes, size, at + 40, out.memsz);
    return nullptr;
}

const char* read_section_header(const uint8_t* bytes, size_t size, const FileHeader& header,
                                uint64_t index, SectionHeader& out) {
    if (header.shentsize < kSectionHeaderSize) return "the section header entries are too small";
    const uint64_t at = header.shoff + index * header.shentsize;
    if (index > size / header.shentsize || !fits(at, kSectionHeaderSize, size))
        return "the section headers lie outside the file";
    read_le(bytes, size, at, out.name);
    read_le(bytes, size, at + 4, out.type);
    read_le(bytes, size, at + 8, out.flags);
    read_le(bytes, size, at + 16, out.addr);
    read_le(bytes, size, at + 24, out.offset);
    read_le(bytes, size, at + 32, out.size);
    return nullptr;
}

const char* section_count(const uint8_t* bytes, size_t size, const FileHeader& header,
                          uint64_t& count) {
    count = 0;
    if (header.shoff == 0) return nullptr;
    count = header.shnum;
    if (count == 0) {
        SectionHeader first;
        if (const char* failed = read_section_header(bytes, size, header, 0, first)) return failed;
        count = first.size;
    }
    if (header.shentsize < kSectionHeaderSize) return "the section header entries are too small";
    if (count > size / header.shentsize || !fits(header.shoff, count * header.shentsize, size))
        return "the section headers lie outside the file";
    return nullptr;
}

SectionLookup find_section(const uint8_t* bytes, size_t size, std::string_view name,
                           SectionSpan& span, const char** failed_check) {
    const char* ignored = nullptr;
    const char*& failed = failed_check ? *failed_check : ignored;
    FileHeader header;
    uint64_t count = 0;
    if ((failed = read_file_header(bytes, size, header)) != nullptr ||
        (failed = section_count(bytes, size, header, count)) != nullptr)
        return SectionLookup::not_elf;
    if (count == 0) {
        failed = "the file has no section headers";
        return SectionLookup::not_elf;
    }
    SectionHeader names;
    if (header.shstrndx >= count) {
        failed = "the section name table is missing";
        return SectionLookup::not_elf;
    }
    if ((failed = read_section_header(bytes, size, header, header.shstrndx, names)) != nullptr)
        return SectionLookup::not_elf;
    if (!fits(names.offset, names.size, size)) {
        failed = "the section name table lies outside the file";
        return SectionLookup::not_elf;
    }

    for (uint64_t i = 0; i < count; ++i) {
        SectionHeader section;
        if ((failed = read_section_header(bytes, size, header, i, section)) != nullptr)
            return SectionLookup::not_elf;
        // The name must end, with its NUL, inside the string table.
        if (section.name >= names.size) continue;
        const uint64_t room = names.size - section.name;
        if (room < name.size() + 1) continue;
        const char* candidate = reinterpret_cast<const char*>(bytes + names.offset + section.name);
        if (std::memcmp(candidate, name.data(), name.size()) != 0 || candidate[name.size()] != '\0')
            continue;
        if (section.type != kShtProgbits || (section.flags & kShfAlloc) == 0 ||
            !fits(section.offset, section.size, size)) {
            failed = "the section has no bytes in the file";
            return SectionLookup::no_file_bytes;
        }
        span.offset = section.offset;
        span.size = section.size;
        failed = nullptr;
        return SectionLookup::found;
    }
    failed = "no section of that name";
    return SectionLookup::missing;
}

}  // namespace mx::elf64
