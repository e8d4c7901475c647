// The system the build is for, POSIX: CMake puts this folder or native_win/ on the include path,
// so shared code asks these constants instead of testing the system itself.
#pragma once

#include <limits.h>

#include <cstddef>
#include <string_view>

#include "mx_path_rules.h"

namespace mx {

inline constexpr bool kBuiltForWindows = false;
inline constexpr PathRules kNativeRules = kPosixRules;
inline constexpr std::string_view kPathSeparators = kNativeRules.separators;
// Room for a path the system hands over.
inline constexpr size_t kNativePathSize = PATH_MAX;
// The link that names the running executable's file, even when its path no longer leads to it.
inline constexpr const char* kOwnImageLink = "/proc/self/exe";

}  // namespace mx
