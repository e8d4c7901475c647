// The interpreter's extension libraries that are linked into the executable.
#pragma once

#include <string_view>

namespace mx {

// True when `name`, or `name` less a ".so" ending, is one of the built-in extension libraries
// by the name `require` knows it ("zlib", "json/ext/parser"...).
bool is_builtin_library(std::string_view name);

}  // namespace mx
