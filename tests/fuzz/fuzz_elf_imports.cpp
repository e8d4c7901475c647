// Fuzz target: ELF64 import rewriting, and the reading of the dependencies that the launcher
// and the packer follow, on arbitrary bytes. Besides staying inside the buffer, a refused image
// must come back untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mx_elf_dynamic.h"
#include "mx_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mx::elf64::DynamicInfo info;
    mx::elf64::read_dynamic_info(data, size, info);
    std::vector<uint8_t> bytes(data, data + size);
    mx::RewriteStatus status = mx::rewrite_elf_imports(bytes.data(), bytes.size());
    if (status == mx::RewriteStatus::no_room) std::abort();  // ELF names are never lengthened
    if (status == mx::RewriteStatus::failed && size > 0 &&
        std::memcmp(bytes.data(), data, size) != 0)
        std::abort();  // a refused image was changed
    return 0;
}
