// The core's process-wide state: the front end's callbacks and the interpreter objects the
// evaluation step keeps. Each room keeps its own (mx_image_state.h, mx_tree_state.h,
// mx_require_state.h, mx_modules_state.h). Reached on the interpreter's thread only: MxMain
// and what the interpreter calls there (messages are printed before any script runs, and
// evaluation is the interpreter's), so nothing here is locked.
#pragma once

#include <ruby.h>

namespace mx {

using MessageCallback = void (*)(const char* text);
using ErrorCallback = void (*)(VALUE exception);

struct CoreState {
    MessageCallback on_message = nullptr;
    ErrorCallback on_error = nullptr;
    ID eval_id = 0;                   // Kernel#eval, interned on the first evaluation
    VALUE toplevel_binding = Qundef;  // TOPLEVEL_BINDING, kept from the first evaluation
};

CoreState& core_state();

}  // namespace mx
