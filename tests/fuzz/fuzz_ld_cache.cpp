// Fuzz target: the ld.so cache reader on arbitrary bytes. It stays inside the buffer and answers
// a damaged cache with PackError, never with a crash.
#include <cstdint>
#include <vector>

#include "native_libraries.h"
#include "pack_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        mxpack::parse_ld_cache(std::vector<uint8_t>(data, data + size));
    } catch (const mxpack::PackError&) {
    }
    return 0;
}
