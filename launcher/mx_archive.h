// Archive index: the table of contents of the archive appended to the launcher.
// Pure logic over a byte buffer; no interpreter and no I/O, so it can be tested on bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mx {

enum : uint8_t { kEntryScript = 1, kEntryModule = 2 };

struct ArchiveIndex {
    std::unordered_map<std::string, uint32_t> ids_by_name;
    std::unordered_map<uint32_t, std::string> names;
    std::unordered_map<uint32_t, uint8_t> kinds;
    std::unordered_map<uint32_t, uint8_t*> data;   // positions inside the archive buffer
    std::unordered_map<uint32_t, uint32_t> sizes;
    uint32_t startup_id = 0;
    uint32_t options = 0;                           // the header's options word
};

enum class IndexStatus {
    ok,
    malformed,      // header, tables, names or data outside the buffer, or a name without NUL
    no_startup,     // file count 0, or no kind-1 row with a non-zero id
};

// Builds `index` from the archive in buf[0, size). Never reads outside that range.
// Duplicate names and ids: the later row wins. Leaves `index` cleared unless ok.
IndexStatus index_archive(uint8_t* buf, size_t size, ArchiveIndex& index);

// Queries never fail: an absent key gives id 0, "", kind 0, nullptr, size 0.
uint32_t entry_id(const ArchiveIndex& index, std::string_view name);
std::string_view entry_name(const ArchiveIndex& index, uint32_t id);
uint8_t entry_kind(const ArchiveIndex& index, uint32_t id);
uint8_t* entry_data(const ArchiveIndex& index, uint32_t id);
uint32_t entry_size(const ArchiveIndex& index, uint32_t id);

void clear_index(ArchiveIndex& index);

}  // namespace mx
