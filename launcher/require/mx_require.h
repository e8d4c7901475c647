// The archive-first require.
#pragma once

#include <string_view>

#include <ruby.h>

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

// The load path's entry for a tree directory (`relative` to the root, "" for the root): its tree
// path as File.expand_path gives it, with the working directory's drive on Windows, since the
// interpreter matches the files it finds, which are expanded, against the real paths of the
// load path's entries, and a real path keeps a path without a drive as it is.
VALUE tree_load_path_entry(std::string_view relative);

}  // namespace mx
