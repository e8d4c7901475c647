// Paths between the program's UTF-8 text and the file-system library, POSIX: the bytes as they
// are (a name need not be UTF-8 here).
#pragma once

#include <filesystem>
#include <string>

namespace mx {

inline std::filesystem::path fs_path(const std::string& path) {
    return std::filesystem::path(path);
}

inline std::string path_text(const std::filesystem::path& path) { return path.generic_string(); }

}  // namespace mx
