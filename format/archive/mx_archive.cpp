// The archive index: built from the archive bytes with every offset checked against the
// buffer, then queried by name and by entry id.
#include "mx_archive.h"

#include <cstring>

#include "mx_bytes.h"

namespace mx {

namespace {

namespace af = archive_format;
using bounded::fits;
using bounded::u32_at;

// Turns the archive's header, name table and file table into two maps, one from name to id and one
// from id to entry record, which the query functions then look up. Building clears the index,
// fills it from the tables, and clears it again on failure, so a caller sees a full index or an
// empty one. Entry data is not copied: the records point into the caller's buffer, which must
// outlive the index.
IndexResult failed(IndexStatus status, const char* check) { return {status, check}; }

// Fills `index` from the tables; stops at the first item out of range.
IndexResult fill_index(const uint8_t* buf, size_t size, ArchiveIndex& index) {
    // The words are widened to 64 bits so that later sums and products cannot wrap: a row count of
    // 0xFFFFFFFF times 12 bytes still fits.
    const uint64_t name_table = u32_at(buf, af::kNameTableAt);
    const uint64_t name_count = u32_at(buf, af::kNameCountAt);
    const uint64_t file_table = u32_at(buf, af::kFileTableAt);
    const uint64_t file_count = u32_at(buf, af::kFileCountAt);
    index.options = u32_at(buf, af::kOptionsAt);
    index.time_stamp = u32_at(buf, af::kTimeStampAt);

    // The name table is not read when there are no files.
    if (file_count == 0) return failed(IndexStatus::no_startup, "the archive lists no files");
    if (!fits(name_table, name_count * af::kNameRowSize, size))
        return failed(IndexStatus::malformed, "the name table lies outside the archive");
    if (!fits(file_table, file_count * af::kFileRowSize, size))
        return failed(IndexStatus::malformed, "the file table lies outside the archive");

    for (uint64_t row = 0; row < name_count; ++row) {
        const size_t at = name_table + row * af::kNameRowSize;
        const uint32_t id = u32_at(buf, at);
        // Name offsets count from the name table: a table at 28 and an offset of 24 put the name
        // at byte 52.
        const uint64_t name_at = name_table + u32_at(buf, at + 4);
        // The name runs up to its NUL, which must lie inside the buffer; the length field
        // is not consulted.
        if (name_at >= size)
            return failed(IndexStatus::malformed, "a name lies outside the archive");
        // The search length cannot wrap below zero, because name_at was found smaller than size
        // just before.
        const void* nul = std::memchr(buf + name_at, 0, size - name_at);
        if (nul == nullptr)
            return failed(IndexStatus::malformed, "a name runs past the end of the archive");
        std::string name(reinterpret_cast<const char*>(buf + name_at),
                         static_cast<const uint8_t*>(nul) - (buf + name_at));
        // The name is copied into this map before the next line moves it away. A row with id 0
        // leaves its name mapped to 0, which entry_id also returns for an absent name.
        index.ids_by_name[name] = id;
        if (id != 0) index.entries[id].name = std::move(name);
    }

    for (uint64_t row = 0; row < file_count; ++row) {
        const size_t at = file_table + row * af::kFileRowSize;
        const uint32_t id = u32_at(buf, at);
        const uint32_t kind = u32_at(buf, at + 4);
        const uint64_t data_at = file_table + u32_at(buf, at + 8);
        const uint32_t data_size = u32_at(buf, at + 12);
        if (!fits(data_at, data_size, size))
            return failed(IndexStatus::malformed, "an entry's data lies outside the archive");
        if (id == 0) continue;  // id 0 means "no entry": it can name nothing
        // Joins the record that a name row made for this id, or creates a nameless one; the two
        // tables meet only through the id.
        ArchiveEntryRecord& entry = index.entries[id];
        entry.kind = static_cast<uint8_t>(kind & 0xff);
        entry.data = buf + data_at;
        entry.size = data_size;
        entry.has_data = true;
        // The first script row with a non-zero id becomes the startup script; later script rows
        // leave it alone.
        if (index.startup_id == 0 && kind == kEntryScript) index.startup_id = id;
    }
    if (index.startup_id == 0)
        return failed(IndexStatus::no_startup, "the archive has no startup script");
    return {};
}

const ArchiveEntryRecord* find(const ArchiveIndex& index, uint32_t id) {
    auto found = index.entries.find(id);
    return found == index.entries.end() ? nullptr : &found->second;
}

}  // namespace

IndexResult index_archive(const uint8_t* buf, size_t size, ArchiveIndex& index) {
    clear_index(index);
    if (buf == nullptr || size < af::kHeaderSize)
        return failed(IndexStatus::malformed, "the archive is shorter than its header");
    IndexResult result = fill_index(buf, size, index);
    // A failure can come after some rows were taken in, so the partial index is dropped here.
    if (result.status != IndexStatus::ok) clear_index(index);
    return result;
}

uint32_t entry_id(const ArchiveIndex& index, std::string_view name) {
    auto found = index.ids_by_name.find(std::string(name));
    return found == index.ids_by_name.end() ? 0 : found->second;
}

// The view points into the index's own string, so it must not be used after the index is cleared
// or rebuilt.
std::string_view entry_name(const ArchiveIndex& index, uint32_t id) {
    const ArchiveEntryRecord* entry = find(index, id);
    return entry ? std::string_view(entry->name) : std::string_view();
}

uint8_t entry_kind(const ArchiveIndex& index, uint32_t id) {
    const ArchiveEntryRecord* entry = find(index, id);
    return entry ? entry->kind : 0;
}

const uint8_t* entry_data(const ArchiveIndex& index, uint32_t id) {
    const ArchiveEntryRecord* entry = find(index, id);
    return entry ? entry->data : nullptr;
}

uint32_t entry_size(const ArchiveIndex& index, uint32_t id) {
    const ArchiveEntryRecord* entry = find(index, id);
    return entry ? entry->size : 0;
}

void clear_index(ArchiveIndex& index) {
    index.ids_by_name.clear();
    index.entries.clear();
    index.startup_id = 0;
    index.options = 0;
    index.time_stamp = 0;
}

}  // namespace mx
