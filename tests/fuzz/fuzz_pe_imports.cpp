// Fuzz target: PE32 import rewriting on arbitrary bytes, with names that fit in place and
// names that need the room, and the binding of the imports from the executable that follows it
// where the loader cannot find the executable by name. Any read or write outside the buffer is
// a sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mx_image.h"

namespace {

// Every import has an address, so the binding goes as far as the bytes let it.
uint64_t any_address(std::string_view, uint16_t ordinal, void*) {
    return 0x7ff600001000u + ordinal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct Names {
        const char* self;
        const char* phi;
    } const runs[] = {{"tq.exe", ""}, {"a-launcher-name-over-18.bin", "memfd-phi-module.so"}};
    for (const Names& names : runs) {
        std::vector<uint8_t> bytes(data, data + size);  // exactly `size` bytes, so overruns show
        mx::rewrite_pe_imports(bytes.data(), bytes.size(), names.self, names.phi);
    }
    std::vector<uint8_t> bytes(data, data + size);
    if (mx::rewrite_pe_imports(bytes.data(), bytes.size(), "<self>", "") == mx::RewriteStatus::ok)
        mx::bind_pe_imports(bytes.data(), bytes.size(), "<self>", any_address);
    return 0;
}
