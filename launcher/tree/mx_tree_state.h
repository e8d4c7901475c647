// The tree's state: the archive index seen as a directory tree. Built on the interpreter's
// thread before the tree is served (serve_tree) and emptied there after it is served no more;
// while served it is never written, and the file calls of every thread (the interpreter's, its
// own threads', a module's native threads') read it with no lock: serve_tree's release of the
// serving flag and the calls' acquire of it publish the built tree to them. The clean-up does
// not wait for a call still running on another thread when serving stops: such a thread is a
// module's own, which outlives its module, unloaded right after.
//
// What the calls change while they serve (the open nodes, the kept memory files, the working
// directory, the pending loader text) stays in the platform's file, under its own locks.
#pragma once

#include "mx_image_state.h"
#include "mx_tree.h"
#include "mx_tree_lookup.h"

namespace mx {

struct TreeState {
    ArchiveTree tree;
};

TreeState& tree_state();

// The facts of the served tree's node at `relative` (a directory, or the file `file`), from the
// running image's index.
inline TreeNodeFacts served_node_facts(const std::string& relative, const TreeFile& file,
                                       bool directory) {
    return tree_node_facts(image_state().index, relative, file, directory);
}

}  // namespace mx
