// The characters that end a directory in a path: "/" on POSIX systems, "/" and "\" on Windows.
#pragma once

#include <string_view>

namespace mx {

#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

}  // namespace mx
