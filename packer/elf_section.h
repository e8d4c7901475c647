// Finding a named section's bytes in an ELF64 file image, apart from any I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mxpack {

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

// Looks up section `name` through the section headers of bytes[0, size); every offset read
// from the image is checked against `size`.
SectionLookup find_section(const uint8_t* bytes, size_t size, std::string_view name,
                           SectionSpan& span);

}  // namespace mxpack
