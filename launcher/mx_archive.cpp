// The archive index: built from the archive bytes with every offset checked against the
// buffer, then queried by name and by entry id.
#include "mx_archive.h"

#include <cstring>

namespace mx {

namespace {

constexpr size_t kHeaderSize = 28;
constexpr size_t kNameRowSize = 12;
constexpr size_t kFileRowSize = 16;

// Little-endian u32 at buf + at; the caller has checked at + 4 <= size.
uint32_t read_u32(const uint8_t* buf, size_t at) {
    return static_cast<uint32_t>(buf[at]) | static_cast<uint32_t>(buf[at + 1]) << 8 |
           static_cast<uint32_t>(buf[at + 2]) << 16 | static_cast<uint32_t>(buf[at + 3]) << 24;
}

// True when [start, start + length) lies inside a buffer of `size` bytes (no overflow:
// the operands are at most 2^32 * 16 and are summed in 64 bits).
bool fits(uint64_t start, uint64_t length, size_t size) {
    return start <= size && length <= size - start;
}

// Fills `index` from the tables; returns malformed at the first out-of-range item.
IndexStatus fill_index(uint8_t* buf, size_t size, ArchiveIndex& index) {
    const uint64_t name_table = read_u32(buf, 8);
    const uint64_t name_count = read_u32(buf, 12);
    const uint64_t file_table = read_u32(buf, 16);
    const uint64_t file_count = read_u32(buf, 20);
    index.options = read_u32(buf, 24);

    if (file_count == 0) return IndexStatus::no_startup;  // the name table is not read
    if (!fits(name_table, name_count * kNameRowSize, size)) return IndexStatus::malformed;
    if (!fits(file_table, file_count * kFileRowSize, size)) return IndexStatus::malformed;

    for (uint64_t row = 0; row < name_count; ++row) {
        const size_t at = name_table + row * kNameRowSize;
        const uint32_t id = read_u32(buf, at);
        const uint64_t name_at = name_table + read_u32(buf, at + 4);
        // The name runs up to its NUL, which must lie inside the buffer; the length field
        // is not consulted.
        if (name_at >= size) return IndexStatus::malformed;
        const void* nul = std::memchr(buf + name_at, 0, size - name_at);
        if (nul == nullptr) return IndexStatus::malformed;
        std::string name(reinterpret_cast<const char*>(buf + name_at),
                         static_cast<const uint8_t*>(nul) - (buf + name_at));
        index.ids_by_name[name] = id;
        if (id != 0) index.names[id] = std::move(name);
    }

    for (uint64_t row = 0; row < file_count; ++row) {
        const size_t at = file_table + row * kFileRowSize;
        const uint32_t id = read_u32(buf, at);
        const uint32_t kind = read_u32(buf, at + 4);
        const uint64_t data_at = file_table + read_u32(buf, at + 8);
        const uint32_t data_size = read_u32(buf, at + 12);
        if (!fits(data_at, data_size, size)) return IndexStatus::malformed;
        if (id == 0) continue;  // id 0 means "no entry": it can name nothing
        index.kinds[id] = static_cast<uint8_t>(kind & 0xff);
        index.data[id] = buf + data_at;
        index.sizes[id] = data_size;
        if (index.startup_id == 0 && kind == kEntryScript) index.startup_id = id;
    }
    return index.startup_id == 0 ? IndexStatus::no_startup : IndexStatus::ok;
}

}  // namespace

IndexStatus index_archive(uint8_t* buf, size_t size, ArchiveIndex& index) {
    clear_index(index);
    if (buf == nullptr || size < kHeaderSize) return IndexStatus::malformed;
    IndexStatus status = fill_index(buf, size, index);
    if (status != IndexStatus::ok) clear_index(index);
    return status;
}

uint32_t entry_id(const ArchiveIndex& index, std::string_view name) {
    auto found = index.ids_by_name.find(std::string(name));
    return found == index.ids_by_name.end() ? 0 : found->second;
}

std::string_view entry_name(const ArchiveIndex& index, uint32_t id) {
    auto found = index.names.find(id);
    return found == index.names.end() ? std::string_view() : std::string_view(found->second);
}

uint8_t entry_kind(const ArchiveIndex& index, uint32_t id) {
    auto found = index.kinds.find(id);
    return found == index.kinds.end() ? 0 : found->second;
}

uint8_t* entry_data(const ArchiveIndex& index, uint32_t id) {
    auto found = index.data.find(id);
    return found == index.data.end() ? nullptr : found->second;
}

uint32_t entry_size(const ArchiveIndex& index, uint32_t id) {
    auto found = index.sizes.find(id);
    return found == index.sizes.end() ? 0 : found->second;
}

void clear_index(ArchiveIndex& index) {
    index.ids_by_name.clear();
    index.names.clear();
    index.kinds.clear();
    index.data.clear();
    index.sizes.clear();
    index.startup_id = 0;
    index.options = 0;
}

}  // namespace mx
