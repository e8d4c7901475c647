// Windows: standard output and error in binary mode, in the C runtime (the launcher's own
// messages and reports) and in the interpreter's STDOUT and STDERR.
#include <ruby.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

#include "mx_streams.h"

namespace mx {

void prepare_standard_streams() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    for (const char* name : {"STDOUT", "STDERR"}) {
        rb_funcall(rb_const_get(rb_cObject, rb_intern(name)), rb_intern("binmode"), 0);
    }
}

}  // namespace mx
