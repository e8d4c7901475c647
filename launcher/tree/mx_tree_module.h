// The archive tree as scripts see it: `Moxel.root`, the absolute path where its files are.
#pragma once

#include <ruby.h>

namespace mx {

// Defines `Moxel.root`. Needs the runtime module defined.
void define_tree_module();

}  // namespace mx
