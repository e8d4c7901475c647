// The standard streams as the launcher hands them to the scripts.
#pragma once

namespace mx {

// Makes standard output and standard error carry the bytes that are written to them, the same
// on every system: on Windows the C runtime's and the interpreter's text mode (LF written as
// CR LF) is turned off. Called once the interpreter is set up.
void prepare_standard_streams();

}  // namespace mx
