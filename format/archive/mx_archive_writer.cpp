// The archive writer: the exact layout the launcher reads.
#include "mx_archive_writer.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "mx_archive_format.h"
#include "mx_bytes.h"
#include "mx_entry_kinds.h"
#include "mx_format_error.h"

namespace mx {

namespace {

namespace af = archive_format;

// Lays out an archive in memory as header, name table and file table, each table being its rows
// followed by the bytes they point to. Names and kinds are checked and the entries put in order
// first, then the table positions are computed from the sizes, and one template writes both tables
// from the same entry list. An entry's id is its place in that list, counted from 1, which ties
// its name row to its file row. Whatever cannot be written is refused with a FormatError.
void put_u32(std::vector<uint8_t>& out, uint32_t value) { bounded::append_u32(out, value); }

void check_name(const std::string& name) {
    const std::string problem = entry_name_problem(name);
    if (!problem.empty()) throw FormatError(problem);
}

// A kind of 0 means the caller gave none, and the name decides; every kind test and the written
// row go through here, so they agree.
uint32_t kind_of(const ArchiveEntry& entry) {
    return entry.kind != 0 ? entry.kind : entry_kind_by_name(entry.name, kEntryScript);
}

uint32_t as_u32(uint64_t value) {
    if (value > std::numeric_limits<uint32_t>::max())
        throw FormatError("the archive would exceed 4 GiB");
    return static_cast<uint32_t>(value);
}

// A table of the entries' rows (id, what put_between writes, offset, size) and then the bytes
// that `bytes_of` each names, each followed by a NUL and preceded by the zero bytes that
// `padding` asks for at that offset; offsets count from the table's start.
template <typename BytesOf, typename PutBetween, typename Padding>
void put_table(std::vector<uint8_t>& out, const std::vector<const ArchiveEntry*>& entries,
               uint64_t row_size, BytesOf bytes_of, PutBetween put_between, Padding padding) {
    std::vector<uint64_t> pads(entries.size());
    // The bytes begin right after the last row. With two 12-byte rows and the names "a.rb" and
    // "b", the offsets are 24 and 24 + 4 + 1 = 29.
    uint64_t offset = entries.size() * row_size;
    for (uint64_t i = 0; i < entries.size(); ++i) {
        const auto& bytes = *bytes_of(*entries[i]);
        pads[i] = padding(*entries[i], offset);
        // Added before the offset is written, so the row points at the entry's first byte and not
        // at its padding.
        offset += pads[i];
        put_u32(out, as_u32(i + 1));
        put_between(out, *entries[i]);
        put_u32(out, as_u32(offset));
        put_u32(out, as_u32(bytes.size()));
        offset += bytes.size() + 1;
    }
    // The second pass must emit the same padding, bytes and NUL that the first pass counted, in
    // the same order, or the offsets already written would miss their data.
    for (uint64_t i = 0; i < entries.size(); ++i) {
        const auto& bytes = *bytes_of(*entries[i]);
        out.insert(out.end(), pads[i], 0);
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.push_back(0);
    }
}

}  // namespace

std::string entry_name_problem(const std::string& name) {
    if (name.empty()) return "an entry name is empty";
    if (name.find('\0') != std::string::npos) return "entry name holds a NUL byte";
    // A listing gives one entry a line, tab-separated.
    for (const unsigned char c : name) {
        // The byte is taken as unsigned, so bytes from 0x80 up, as in UTF-8 names, pass; as
        // negative chars they would count as below 0x20.
        if (c < 0x20 || c == 0x7f)
            return "entry name '" + name + "' holds a control character (a line feed, a tab...)";
    }
    if (name.front() == '/')
        return "entry name '" + name + "' starts with \"/\": names are relative to the tree's root";
    size_t start = 0;
    // The bound includes name.size() so that a trailing slash is caught: "a/" gives "a", then an
    // empty part at start 2.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return "entry name '" + name + "' has an empty, \".\" or \"..\" component";
        // A longer file name is refused by the file calls that reach the tree (ENAMETOOLONG on
        // a disk), so the entry could never be opened.
        if (part.size() > kMaxNamePart)
            return "entry name '" + name + "' has a component of " + std::to_string(part.size()) +
                   " bytes, more than the " + std::to_string(kMaxNamePart) +
                   " a file name may have: '" + part + "'";
        start = end + 1;
    }
    return "";
}

// Returns indices into `others`: everything but load-path entries sorted by name, then the
// load-path entries in the order the caller gave them.
std::vector<size_t> archive_order(const std::vector<ArchiveEntry>& others) {
    std::vector<size_t> files, directories;
    for (size_t i = 0; i < others.size(); ++i)
        (kind_of(others[i]) == kEntryLoadPath ? directories : files).push_back(i);
    // std::string compares as unsigned bytes: upper-case letters sort before lower-case ones.
    std::stable_sort(files.begin(), files.end(),
                     [&](size_t a, size_t b) { return others[a].name < others[b].name; });
    files.insert(files.end(), directories.begin(), directories.end());
    return files;
}

std::vector<uint8_t> build_archive(const ArchiveEntry& startup, std::vector<ArchiveEntry> others,
                                   uint32_t time_stamp, uint32_t options, uint64_t placed_at) {
    check_name(startup.name);
    if (kind_of(startup) != kEntryScript)
        throw FormatError("the startup script '" + startup.name + "' would be " +
                          (kind_of(startup) == kEntryModule ? "an extension module" : "no script"));
    // The startup script goes first and so gets id 1 and the first file row, which makes it the
    // script the reader picks to start. The list holds pointers, so `others` must not change from
    // here on.
    std::vector<const ArchiveEntry*> entries{&startup};
    std::set<std::string_view> names{startup.name};
    for (size_t i : archive_order(others)) {
        const ArchiveEntry& entry = others[i];
        check_name(entry.name);
        // The startup script's name is already in the set, and all kinds share it, so a directory
        // cannot repeat a file's name either.
        if (!names.insert(entry.name).second)
            throw FormatError("duplicate entry name '" + entry.name + "'");
        if (kind_of(entry) == kEntryLoadPath && !entry.data.empty())
            throw FormatError("the load-path directory '" + entry.name + "' holds data");
        if (kind_of(entry) == kEntryDirectory && !entry.data.empty())
            throw FormatError("the directory '" + entry.name + "' holds data");
        entries.push_back(&entry);
    }

    const uint64_t count = entries.size();
    uint64_t names_size = 0, data_size = 0;
    for (const ArchiveEntry* entry : entries) {
        names_size += entry->name.size() + 1;
        data_size += entry->data.size() + 1;
    }
    const uint64_t name_table = af::kHeaderSize;
    // With two entries named "a.rb" and "b" the names take 5 + 2 bytes, and the file table starts
    // at 28 + 24 + 7 = 59.
    const uint64_t file_table = name_table + count * af::kNameRowSize + names_size;
    const uint64_t total = file_table + count * af::kFileRowSize + data_size;
    // Refuses an oversized archive before memory is reserved. The total leaves out alignment
    // padding, so the buffer may still grow past it; put_table checks each offset again.
    as_u32(total);

    std::vector<uint8_t> out;
    out.reserve(total);
    for (char letter : af::kMagic) out.push_back(static_cast<uint8_t>(letter));
    put_u32(out, time_stamp);
    put_u32(out, as_u32(name_table));
    put_u32(out, as_u32(count));
    put_u32(out, as_u32(file_table));
    put_u32(out, as_u32(count));
    put_u32(out, options & af::kKnownOptions);  // bits 4-31 are written as 0

    // The middle callback writes nothing, leaving three words, or 12 bytes, a row. The padding
    // must stay 0, since file_table was computed from the names alone.
    put_table(
        out, entries, af::kNameRowSize, [](const ArchiveEntry& entry) { return &entry.name; },
        [](std::vector<uint8_t>&, const ArchiveEntry&) {},
        [](const ArchiveEntry&, uint64_t) { return uint64_t{0}; });
    // Here the callback adds the kind as the second word, which makes the 16-byte row.
    put_table(
        out, entries, af::kFileRowSize, [](const ArchiveEntry& entry) { return &entry.data; },
        [](std::vector<uint8_t>& row, const ArchiveEntry& entry) { put_u32(row, kind_of(entry)); },
        [&](const ArchiveEntry& entry, uint64_t offset) {
            const uint32_t kind = kind_of(entry);
            if (placed_at == kUnplaced || (kind != kEntryLibrary && kind != kEntryModule) ||
                entry.data.empty())
                return uint64_t{0};
            // Alignment is that of the position in the final file, so the archive's own place and
            // the table's start are added to the offset.
            const uint64_t at = placed_at + file_table + offset;
            // The outer remainder turns a full step into 0 when the position is already aligned.
            // For an alignment of 16, position 100 would get 12 bytes and position 112 none.
            return (kImageAlignment - at % kImageAlignment) % kImageAlignment;
        });
    return out;
}

}  // namespace mx
