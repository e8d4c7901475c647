// Writing an archive in the launcher's layout, apart from any I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mx {

struct ArchiveEntry {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t kind = 0;  // 0: entry_kind_by_name(name, kEntryScript)
};

// The most bytes one component of an entry name may have, as for a file name on the disk.
inline constexpr size_t kMaxNamePart = 255;

// Why `name` cannot name an entry of the archive tree, or "" when it can: a path relative to
// the tree's root, "/"-separated, with no leading "/", no empty, "." or ".." component, none
// longer than kMaxNamePart, and no NUL or control character. Every name that enters an archive
// is checked here.
std::string entry_name_problem(const std::string& name);

// The order in which the entries are written, as indexes into `others`: entries that are not
// load-path directories in ascending byte order of their names, then the load-path
// directories in the order given (the launcher searches them in entry-id order).
std::vector<size_t> archive_order(const std::vector<ArchiveEntry>& others);

// Library and extension-module entries' data start at a multiple of this in the executable's
// file, so that its pages can stand in for the image's own when it is loaded: the largest page of
// the x86-64 systems.
inline constexpr uint64_t kImageAlignment = 4096;
inline constexpr uint64_t kUnplaced = UINT64_MAX;

// The archive bytes: header, name rows, names (each with a NUL), file rows, data (each with a
// NUL). `startup` is entry 1; `others` follow in archive_order(). With `placed_at`, the file
// offset where the archive will stand (uncompressed), each library and module entry's data is
// preceded by the zero bytes that bring it to a multiple of kImageAlignment in the file;
// otherwise, and in an archive without such entries, there is no padding. Throws FormatError for a
// name that entry_name_problem() refuses, a duplicate name, a startup script that is not a script,
// a load-path directory with data, or an archive beyond 4 GiB.
std::vector<uint8_t> build_archive(const ArchiveEntry& startup, std::vector<ArchiveEntry> others,
                                   uint32_t time_stamp, uint32_t options,
                                   uint64_t placed_at = kUnplaced);

}  // namespace mx
