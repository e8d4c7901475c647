// The interpreter's extension libraries that are linked into the executable.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// True when `name`, or `name` less a ".so" ending, is one of the built-in extension libraries
// by the name `require` knows it ("zlib", "json/ext/parser"...).
bool is_builtin_library(std::string_view name);

// The path below the interpreter's library directory of a feature that the interpreter records
// by a bare name for an extension linked into it ("io/console.so", "enc/euc_jp.so", and the
// encoding tables its start records as "encdb.so" and "trans/transdb.so"); "" for any other
// feature. Ruby built with shared extensions records these by the files' full paths there.
std::string linked_in_feature_file(std::string_view feature);

}  // namespace mx
