// The link wraps the interpreter's rb_require_internal_silent, by which it loads a transcoder
// the first time a conversion needs it. Transcoders are named without an extension there; for
// one linked in, the interpreter then finds the name in its table of linked-in libraries, looks
// for a script of that name on the load path, which lets other threads run, and copies the
// name it found afterwards: a thread that loaded the same transcoder meanwhile has freed it, and
// the copy is garbage (two threads converting to one new encoding saw ENOENT with such a path).
// By the ".so" name the interpreter takes the library at once, as it does for the encodings.
#include <cstring>

#include <ruby.h>

extern "C" int __real_rb_require_internal_silent(VALUE fname);
extern "C" int __wrap_rb_require_internal_silent(VALUE fname) {
    static constexpr char kPrefix[] = "enc/trans/";
    if (RB_TYPE_P(fname, T_STRING) && RSTRING_LEN(fname) > static_cast<long>(sizeof kPrefix) - 1 &&
        std::memcmp(RSTRING_PTR(fname), kPrefix, sizeof kPrefix - 1) == 0 &&
        std::memchr(RSTRING_PTR(fname), '.', static_cast<size_t>(RSTRING_LEN(fname))) == nullptr) {
        VALUE library = rb_str_dup(fname);
        rb_str_cat_cstr(library, ".so");
        return __real_rb_require_internal_silent(rb_str_freeze(library));
    }
    return __real_rb_require_internal_silent(fname);
}
