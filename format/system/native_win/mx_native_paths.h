// Paths between the program's UTF-8 text and the file-system library, Windows: the library
// would take and give a narrow string in the ANSI code page, so UTF-8 goes to it explicitly.
#pragma once

#include <filesystem>
#include <string>

namespace mx {

inline std::filesystem::path fs_path(const std::string& path) {
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace mx
