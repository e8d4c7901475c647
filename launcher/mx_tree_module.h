// The archive tree as scripts see it: `Moxel.root`. Where the system's file calls do not yet
// serve the tree (Windows), also the primitives of `Moxel::Tree` and the start-up script
// (compiled in) that lets File, IO and Dir read the tree and refuse to write it.
#pragma once

#include <ruby.h>

namespace mx {

// Defines `Moxel.root` and `Moxel::Tree`. Needs the runtime module defined.
void define_tree_module();

// Evaluates the compiled-in tree script where there is one. Needs the archive indexed; raises
// what it raises.
void install_tree_access();

}  // namespace mx
