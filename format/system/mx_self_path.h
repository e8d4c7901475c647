// The running executable's own file, as the system names it.
#pragma once

#include <string>

namespace mx {

// The full path of the running executable (UTF-8 on Windows), as it was at the first call;
// "" when the system cannot tell. On Linux it reads the link to its own file, or without /proc
// the path the process was started by.
std::string self_path();

// The file name the process was started by, as the starting program gave it to the system
// (whatever argv[0] says); "" where the system keeps no such name.
std::string start_command();

}  // namespace mx
