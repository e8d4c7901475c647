// mxpack's arguments as the system hands them over.
#pragma once

#include <string>
#include <vector>

namespace mxpack {

// The arguments after the program's name: as they are on POSIX systems; on Windows taken from
// the wide command line in UTF-8, so a path outside the code page arrives whole.
std::vector<std::string> command_line_arguments(int argc, char** argv);

}  // namespace mxpack
