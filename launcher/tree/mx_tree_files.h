// The archive tree as the system's file calls see it (the calls themselves are defined by the
// platform's file; see mx_system_calls.h for what stays the system's).
#pragma once

#include "mx_tree.h"

namespace mx {

// Starts or stops answering for tree paths: on once the archive is indexed, off before the
// index goes away at exit.
void serve_tree(bool on);

// The entry of the tree file that `path` names, where an open of it for reading would give
// that file's bytes; false for every other path (the disk's, a directory, one the tree refuses),
// which the system's calls answer. The bytes stay in the archive while the tree is served.
bool readable_tree_file(const char* path, TreeFile& file);

}  // namespace mx
