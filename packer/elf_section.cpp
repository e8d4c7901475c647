// ELF64 section lookup by name, bounds-checked against the file image.
#include "elf_section.h"

#include <cstring>
#include <elf.h>

namespace mxpack {

namespace {

// Reads a T at bytes + at when it lies inside [0, size).
template <typename T>
bool read_at(const uint8_t* bytes, size_t size, uint64_t at, T& value) {
    // The size is subtracted and not added to `at`, because a huge offset from the file could wrap
    // the sum around and pass. memcpy also allows an offset that is not aligned for T.
    if (at > size || sizeof(T) > size - at) return false;
    std::memcpy(&value, bytes + at, sizeof(T));
    return true;
}

bool inside(uint64_t offset, uint64_t length, size_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace

SectionLookup find_section(const uint8_t* bytes, size_t size, std::string_view name,
                           SectionSpan& span) {
    Elf64_Ehdr header;
    if (!read_at(bytes, size, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return SectionLookup::not_elf;
    // The whole header table is checked here, and the index of the name table against its count,
    // so the header reads below cannot fail and their results are not tested.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum ||
        !inside(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), size))
        return SectionLookup::not_elf;

    Elf64_Shdr names;
    read_at(bytes, size, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), names);
    if (!inside(names.sh_offset, names.sh_size, size)) return SectionLookup::not_elf;

    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        read_at(bytes, size, header.e_shoff + i * sizeof(Elf64_Shdr), section);
        // The name must end, with its NUL, inside the string table.
        if (section.sh_name >= names.sh_size) continue;
        const uint64_t room = names.sh_size - section.sh_name;
        // The name and its NUL must fit: ".mxloc" needs 7 bytes of room, or the comparison would
        // read past the string table.
        if (room < name.size() + 1) continue;
        const char* candidate = reinterpret_cast<const char*>(bytes + names.sh_offset + section.sh_name);
        // The NUL test rejects a longer name that merely begins with the one sought.
        if (std::memcmp(candidate, name.data(), name.size()) != 0 || candidate[name.size()] != '\0')
            continue;
        // The first section with the name decides: if it is unsuitable, the search ends without
        // trying a later one.
        if (section.sh_type != SHT_PROGBITS || (section.sh_flags & SHF_ALLOC) == 0 ||
            !inside(section.sh_offset, section.sh_size, size))
            return SectionLookup::no_file_bytes;
        span.offset = section.sh_offset;
        span.size = section.sh_size;
        return SectionLookup::found;
    }
    return SectionLookup::missing;
}

}  // namespace mxpack
