// The system the build is for, Windows: CMake puts this folder or native_posix/ on the include
// path, so shared code asks these constants instead of testing the system itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "mx_path_rules.h"

namespace mx {

inline constexpr bool kBuiltForWindows = true;
inline constexpr PathRules kNativeRules = kWindowsRules;
inline constexpr std::string_view kPathSeparators = kNativeRules.separators;
// Room for a path: Windows paths are UTF-8 here and may pass the system's old 260 characters.
inline constexpr size_t kNativePathSize = 4096;

}  // namespace mx
