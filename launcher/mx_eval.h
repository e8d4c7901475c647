// The evaluation step: a script text run in the interpreter's top-level binding.
#pragma once

#include <ruby.h>

namespace mx {

// Calls Kernel#eval(text, TOPLEVEL_BINDING, file_name, 1); the result is not used.
// Exceptions propagate to the caller.
void eval_script(VALUE text, VALUE file_name);

}  // namespace mx
