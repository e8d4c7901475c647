// Fuzz target: what `mxpack --list` does with any file: find the location words through the
// ELF section headers, check and inflate the archive, and list it. Anything refused must be
// refused with a PackError that names its reason, never a crash or a read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core_image.h"
#include "pack_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    try {
        const std::vector<uint8_t> archive = mxpack::extract_archive(file);
        const std::string listing = mxpack::list_entries(archive);
        if (listing.empty()) std::abort();  // an archive the launcher accepts has a startup entry
    } catch (const mxpack::PackError& error) {
        if (error.what()[0] == '\0') std::abort();
    }
    return 0;
}
