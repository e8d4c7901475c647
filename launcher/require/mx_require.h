// The archive-first require.
#pragma once

#include <string>
#include <string_view>

#include "mx_archive_format.h"

namespace mx {

// The name an archive file runs and is recorded under: its path in the tree for a general
// program, its entry name (a path relative to the tree's root) under the launcher's own
// semantics.
std::string script_file_name(archive_format::Semantics semantics, std::string_view relative);

// Hands the require the semantics the archive was indexed under: what a module's or a
// linked-in extension's require reaches, and Moxel.ruby, follow them. The launcher's until
// this is called; given them again when the launcher is released.
void use_semantics(archive_format::Semantics semantics);

// Replaces the global function `require` by the archive-first one.
void install_require();

// Replaces `require` by the interpreter's own with a hint for a library that was not packed
// (a general program's, whose files the interpreter finds in the tree itself).
void install_program_require();

}  // namespace mx
