// The hint a failed require gives: where the machine's Ruby would have found the library, so
// the user knows to pack it.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// The library file that Debian's Ruby 3.1 on this machine would load for `name`: looked for
// in its library directories and in the require paths of its installed gems. "" when there is
// none, and for names that are absolute or start with "." (those never come from a library).
std::string machine_library_for(std::string_view name);

}  // namespace mx
