// The evaluation step: a script text run in the interpreter's top-level binding.
#pragma once

#include <ruby.h>

namespace mx {

// Calls Kernel#eval(text, TOPLEVEL_BINDING, file_name, 1); the result is not used.
// Exceptions propagate to the caller.
void eval_script(VALUE text, VALUE file_name);

// Runs a general program's startup script as the interpreter runs the script it is given: as
// the main program in the top-level binding, so no evaluation frame stands below its own in
// `caller` and backtraces. A script that does not parse goes through eval_script, for its
// SyntaxError. Exceptions propagate to the caller.
void run_main_script(VALUE text, VALUE file_name);

}  // namespace mx
