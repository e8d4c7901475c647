// How a system writes the paths it is given and names its executables, for each system the
// packer writes for; the build's own system is mx_native.h's.
#pragma once

#include <string_view>

namespace mx {

// An archive name is always "/"-separated; a backslash typed on Windows is a separator there too.
struct PathRules {
    std::string_view separators;         // the characters that end a directory part
    std::string_view executable_suffix;  // what an executable's name ends in
};

inline constexpr PathRules kPosixRules{"/", ""};
inline constexpr PathRules kWindowsRules{"/\\", ".exe"};

}  // namespace mx
