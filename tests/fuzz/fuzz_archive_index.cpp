// Fuzz target: the archive index on arbitrary bytes. Every entry the index hands out must lie
// inside the archive buffer, and a failed indexing leaves the index empty.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mx_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(data, data + size);
    mx::ArchiveIndex index;
    const mx::IndexResult result = mx::index_archive(buffer.data(), buffer.size(), index);
    if (result.status != mx::IndexStatus::ok) {
        if (!index.ids_by_name.empty() || !index.entries.empty() || index.startup_id != 0 ||
            result.failed_check[0] == '\0')
            std::abort();  // a refused archive left entries behind, or no reason
        return 0;
    }
    const uint8_t* begin = buffer.data();
    const uint8_t* end = begin + buffer.size();
    unsigned sum = 0;
    for (const auto& [name, id] : index.ids_by_name) {
        if (mx::entry_id(index, name) != id) std::abort();
        const uint8_t* at = mx::entry_data(index, id);
        uint32_t length = mx::entry_size(index, id);
        if (at == nullptr) continue;
        if (at < begin || at > end || length > size_t(end - at)) std::abort();
        if (length > 0) sum += at[0] + at[length - 1];  // touch both ends
        sum += mx::entry_kind(index, id) + unsigned(mx::entry_name(index, id).size());
    }
    auto startup = index.entries.find(index.startup_id);
    if (startup == index.entries.end() || !startup->second.has_data)
        std::abort();  // the startup id names no file row
    static volatile unsigned sink;
    sink = sum;  // keep the reads
    return 0;
}
