// Windows: the report is written in UTF-8 before it reaches the console or its code page, and
// the system's paths come in UTF-8.
#include "mx_text.h"

#include <ruby/encoding.h>

namespace mx {

// rb_str_conv_enc raises nothing: a string it cannot convert comes back as it was.
std::string report_bytes(VALUE string) {
    rb_encoding* encoding = rb_enc_get(string);
    const int index = rb_enc_to_index(encoding);
    if (rb_enc_asciicompat(encoding) && index != rb_utf8_encindex() &&
        index != rb_usascii_encindex() && index != rb_ascii8bit_encindex())
        string = rb_str_conv_enc(string, encoding, rb_utf8_encoding());
    return std::string(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
}

VALUE system_path_string(std::string_view path) {
    return rb_utf8_str_new(path.data(), static_cast<long>(path.size()));
}

}  // namespace mx
