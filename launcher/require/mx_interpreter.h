// Interpreter mode: a general program's executable is also the Ruby of the processes the program
// starts. RbConfig.ruby names it by a spelling of its own path (the directory, "/./", the file)
// that the launcher also puts in its environment as MOXEL_RUBY (when the program first asks
// for that command: Moxel.ruby, which rbconfig.rb calls as it loads); started as exactly that
// spelling, with that variable unset or set to it, the executable runs ruby's own command line
// over its archive tree instead of the program. Started any other way it is the program.
#pragma once

#include <string>

namespace mx {

// The environment variable that a general program's launcher sets to its interpreter command
// once the program asks for it, so the program's children inherit it.
inline constexpr const char* kInterpreterMarker = "MOXEL_RUBY";

// The spelling of the running executable's path that starts it as the interpreter: its
// directory, ".", its file name. "" when the system cannot tell the executable's path.
std::string interpreter_command();

// Whether this start asks for interpreter mode: argv[0], or the file name the process was
// started by, is the interpreter command, and the marker in the environment, where there is
// one, says exactly that. Only a general program then acts on it.
bool interpreter_requested(const char* argv0);

// Puts the marker into the environment, for the children of a general program (not in
// interpreter mode, which keeps the environment it was given).
void mark_environment();

// Runs the interpreter's own command line (the whole argument vector) with the archive tree as
// its library, RubyGems as the program carries it, and the interpreter's messages; returns the
// exit status. The archive must be indexed and served.
int run_as_interpreter(int argc, char** argv);

// What the interpreter's option processing calls right after it has set the load path and
// loaded the linked-in extensions, before its prelude and the -r libraries (nothing outside
// interpreter mode).
void after_builtin_extensions();

// In a general program whose tree carries rbconfig.rb, RbConfig is there to use, as the
// interpreter's own start gives it to every script.
void provide_rbconfig();

}  // namespace mx
