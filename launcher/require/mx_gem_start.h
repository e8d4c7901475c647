// RubyGems for a general program whose archive tree carries it.
#pragma once

namespace mx {

// When the archive's options word says the tree carries RubyGems, requires "rubygems", then
// "error_highlight" and "did_you_mean", as the interpreter's prelude does before a script.
// Returns 0, or the rb_protect state of a failure, whose exception is left in $!.
int start_gems();

}  // namespace mx
