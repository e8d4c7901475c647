// The archive tree as the system's file calls see it (the calls themselves are defined by the
// platform's file; see mx_system_calls.h for what stays the system's).
#pragma once

#include <string_view>

namespace mx {

// Starts or stops answering for tree paths: on once the archive is indexed, off before the
// index goes away at exit.
void serve_tree(bool on);

#ifdef _WIN32
// What a module that the launcher maps binds its import `name` from `dll` to, where the tree
// answers that call (the C runtime's and the system's file calls); nullptr for any other.
void* tree_import(std::string_view dll, std::string_view name);
#endif

}  // namespace mx
