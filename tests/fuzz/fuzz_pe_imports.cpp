// Fuzz target: PE32 import rewriting on arbitrary bytes, with names that fit in place and
// names that need the room. Any read or write outside the buffer is a sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mx_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct Names {
        const char* self;
        const char* phi;
    } const runs[] = {{"tq.exe", ""}, {"a-launcher-name-over-18.bin", "memfd-phi-module.so"}};
    for (const Names& names : runs) {
        std::vector<uint8_t> bytes(data, data + size);  // exactly `size` bytes, so overruns show
        mx::rewrite_pe_imports(bytes.data(), bytes.size(), names.self, names.phi);
    }
    return 0;
}
