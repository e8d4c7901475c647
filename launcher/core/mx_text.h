// How interpreter strings meet the system's text: what the error report writes of a string, and
// the strings that hold the system's paths.
#pragma once

#include <string>
#include <string_view>

#include <ruby.h>

namespace mx {

// The bytes of `string` for the error report: as they are, except on Windows, where text in an
// encoding other than UTF-8 is transcoded to it (where it can be) for the console.
std::string report_bytes(VALUE string);

// An interpreter string of a path that the system gave (UTF-8 on Windows, tagged so).
VALUE system_path_string(std::string_view path);

}  // namespace mx
