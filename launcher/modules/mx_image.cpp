// Tells an extension module's image format by its first bytes.
#include "mx_image.h"

#include <cstring>

namespace mx {

// "\x7fELF" -> elf, "MZ" -> pe, anything else (also a buffer too short to tell) -> unknown.
ImageFormat image_format(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr) return ImageFormat::unknown;
    if (size >= 4 && std::memcmp(bytes,
                                 "\x7f"
                                 "ELF",
                                 4) == 0)
        return ImageFormat::elf;
    if (size >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return ImageFormat::pe;
    return ImageFormat::unknown;
}

}  // namespace mx
