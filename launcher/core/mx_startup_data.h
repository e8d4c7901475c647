// DATA for the startup script, where the interpreter's parser ends the script: an "__END__"
// line inside a heredoc, a string or an embedded document is no end.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <ruby.h>

namespace mx {

// Where an "__END__" line of `text` may end a script: the offsets of such lines' starts, and
// just after each line (its line end included), in text order. Pure, for the tests.
struct EndLine {
    size_t start;
    size_t data;
};
std::vector<EndLine> end_line_candidates(std::string_view text);

// Defines DATA for the startup script `text`, run as `path`, when the parser ends it at an
// "__END__" line: the script's file opened and read up to just after that line, in the
// script's source encoding (a magic comment's), as the interpreter gives it. Raises what
// opening the file raises.
void define_startup_data(VALUE path, VALUE text);

}  // namespace mx
