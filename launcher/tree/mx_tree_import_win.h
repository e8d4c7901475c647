// The tree's calls as the PE mapper binds them into the modules it maps.
#pragma once

#include <string_view>

namespace mx {

// What a module that the launcher maps binds its import `name` from `dll` to, where the tree
// answers that call (the C runtime's and the system's file calls); nullptr for any other.
void* tree_import(std::string_view dll, std::string_view name);

}  // namespace mx
