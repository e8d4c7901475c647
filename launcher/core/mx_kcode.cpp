// The character-code mode of the archive's options word, applied to the interpreter.
#include "mx_kcode.h"

#include <ruby/encoding.h>

#include "mx_archive_format.h"

namespace mx {

namespace {

int mode_encoding = -1;  // -1: not set yet, ASCII-8BIT

constexpr const char* kModeEncodings[4] = {"ASCII-8BIT", "EUC-JP", "Windows-31J", "UTF-8"};

// rb_protect body: the index of the encoding named by `name`. Every encoding is linked into
// the executable, so none is ever looked for on the disk.
VALUE find_encoding(VALUE name) {
    return INT2FIX(rb_enc_find_index(reinterpret_cast<const char*>(name)));
}

int load_encoding_index(const char* name) {
    int state = 0;
    VALUE found = rb_protect(find_encoding, reinterpret_cast<VALUE>(name), &state);
    if (state != 0) {
        rb_set_errinfo(Qnil);
        return -1;
    }
    return FIX2INT(found);
}

}  // namespace

bool set_code_mode(uint32_t options) {
    const char* name = kModeEncodings[options & archive_format::kCodeModeMask];
    int index = load_encoding_index(name);
    if (index < 0 || rb_enc_from_index(index) == nullptr) {
        mode_encoding = rb_ascii8bit_encindex();
        rb_enc_set_default_external(rb_enc_from_encoding(rb_ascii8bit_encoding()));
        return false;
    }
    mode_encoding = index;
    rb_enc_set_default_external(rb_enc_from_encoding(rb_enc_from_index(index)));
    return true;
}

int code_mode_encoding() { return mode_encoding < 0 ? rb_ascii8bit_encindex() : mode_encoding; }

VALUE script_text_in_mode(VALUE text) {
    int index = code_mode_encoding();
    if (ENCODING_GET(text) == index) return text;
    VALUE copy = rb_str_dup(text);
    rb_enc_associate_index(copy, index);
    return copy;
}

}  // namespace mx
