// The archive-first require.
#pragma once

namespace mx {

// Replaces the global function `require` by the archive-first one.
void install_require();

// Replaces `require` by the interpreter's own with a hint for a library that was not packed
// (a general program's, whose files the interpreter finds in the tree itself).
void install_program_require();

// Replaces `require` by the interpreter's own, messages as they are (interpreter mode). Both
// also show $LOADED_FEATURES with the linked-in extensions where the tree stands for ruby's
// library directories.
void install_interpreter_require();

}  // namespace mx
