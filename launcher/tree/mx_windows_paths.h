// How Windows writes the paths the tree answers for: pure logic, so it is tested anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mx {

// The slash form of a rooted Windows path, as the tree reads it: backslashes as slashes, the
// long-path prefix ("\\?\") and a drive ("C:") dropped, runs of separators read as one, so
// "C:\__moxel__\\x" is "/__moxel__/x".
// nullopt for a path that is not rooted: relative ("x", "..\x"), or relative to a drive's
// working directory ("C:x").
std::optional<std::string> rooted_windows_path(std::string_view path);

// Whether `name` matches a directory search's `pattern` as the system matches one: "*" any run
// of characters, "?" one character, letter case aside (ASCII letters; UTF-8 otherwise exact).
bool search_pattern_matches(std::string_view pattern, std::string_view name);

}  // namespace mx
