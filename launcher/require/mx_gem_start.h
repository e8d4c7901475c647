// RubyGems for a general program whose archive tree carries it.
#pragma once

#include "mx_archive_format.h"

namespace mx {

// For a general program (`semantics`, as the archive was indexed under them) whose archive's
// options word says the tree carries RubyGems: requires "rubygems", then
// "error_highlight" and "did_you_mean", as the interpreter's prelude does before a script.
// Returns 0, or the rb_protect state of a failure, whose exception is left in $!.
int start_gems(archive_format::Semantics semantics);

}  // namespace mx
