// Archive index: the table of contents of the archive appended to the launcher.
// Pure logic over a byte buffer that it never changes; no interpreter and no I/O, so it can be
// tested on bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mx_archive_format.h"

namespace mx {

// One entry of the file table; `data` points into the archive buffer.
struct ArchiveEntryRecord {
    std::string name;  // "" when no name row gives the id a name
    uint8_t kind = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool has_data = false;  // a file row gave it data
};

struct ArchiveIndex {
    std::unordered_map<std::string, uint32_t> ids_by_name;
    std::unordered_map<uint32_t, ArchiveEntryRecord> entries;
    uint32_t startup_id = 0;
    uint32_t options = 0;     // the header's options word
    uint32_t time_stamp = 0;  // the header's time stamp (seconds since 1970)
};

enum class IndexStatus {
    ok,
    malformed,   // header, tables, names or data outside the buffer, or a name without NUL
    no_startup,  // file count 0, or no kind-1 row with a non-zero id
};

// What an index attempt found: the status, and for anything but ok the check that failed,
// in words ("the name table lies outside the archive", ...).
struct IndexResult {
    IndexStatus status = IndexStatus::ok;
    const char* failed_check = "";
};

// Builds `index` from the archive in buf[0, size). Never reads outside that range.
// Duplicate names and ids: the later row wins. Leaves `index` cleared unless ok.
IndexResult index_archive(const uint8_t* buf, size_t size, ArchiveIndex& index);

// Queries never fail: an absent key gives id 0, "", kind 0, nullptr, size 0.
uint32_t entry_id(const ArchiveIndex& index, std::string_view name);
std::string_view entry_name(const ArchiveIndex& index, uint32_t id);
uint8_t entry_kind(const ArchiveIndex& index, uint32_t id);
const uint8_t* entry_data(const ArchiveIndex& index, uint32_t id);
uint32_t entry_size(const ArchiveIndex& index, uint32_t id);

void clear_index(ArchiveIndex& index);

}  // namespace mx
