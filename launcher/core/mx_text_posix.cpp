// POSIX: the bytes of strings and paths as they are.
#include "mx_text.h"

namespace mx {

std::string report_bytes(VALUE string) {
    return std::string(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
}

VALUE system_path_string(std::string_view path) {
    return rb_str_new(path.data(), static_cast<long>(path.size()));
}

}  // namespace mx
