// The link wraps the interpreter's Init_ext (its table of linked-in extensions), which its
// option processing calls once the load path is set, before the prelude (RubyGems) and the -r
// libraries: where interpreter mode puts the archive tree on that path. A file of its own, so
// that only the executables linked with the wrap take it in.
#include "mx_interpreter.h"

extern "C" void __real_Init_ext(void);
extern "C" void __wrap_Init_ext(void) {
    __real_Init_ext();
    mx::after_builtin_extensions();
}
