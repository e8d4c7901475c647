// Windows: the system's file calls do not serve the tree yet; the tree script that the launcher
// evaluates at start-up (mx_tree_access.rb) lets File, IO and Dir see it instead.
#include "mx_tree_files.h"

namespace mx {

void serve_tree(bool) {}

}  // namespace mx
