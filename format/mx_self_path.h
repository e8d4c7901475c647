// The running executable's own file, as the system names it.
#pragma once

#include <string>

namespace mx {

// The full path of the running executable (UTF-8 on Windows); "" when the system cannot tell.
std::string self_path();

}  // namespace mx
