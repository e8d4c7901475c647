// Which tree scripts the interpreter may compile from the archive's bytes as a string, with the
// same result as from its own reading of the file.
#pragma once

#include <string_view>

namespace mx {

enum class ScriptSystem { posix, windows };

// False where the string would be read otherwise than the file: an empty file (a string gives
// the parser one empty line, a file none), and on Windows, where the interpreter opens scripts
// in the C runtime's text mode, bytes that mode may change (a carriage return, ^Z).
bool compiles_from_memory(std::string_view bytes, ScriptSystem system);

}  // namespace mx
