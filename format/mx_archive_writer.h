// Writing an archive in the launcher's layout, apart from any I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mx {

struct ArchiveEntry {
    std::string name;
    std::vector<uint8_t> data;
};

// 2 (extension module) for a name ending in ".so", else 1 (script).
uint32_t entry_kind_for(const std::string& name);

// The archive bytes: header, name rows, names (each with a NUL), file rows, data (each with a
// NUL), no padding. `startup` is entry 1; `others` follow in ascending byte order of their
// names. Throws FormatError for an empty name, a name holding a NUL, a duplicate name, a startup
// script that is an extension module, or an archive beyond 4 GiB.
std::vector<uint8_t> build_archive(const ArchiveEntry& startup, std::vector<ArchiveEntry> others,
                                   uint32_t time_stamp, uint32_t options);

}  // namespace mx
