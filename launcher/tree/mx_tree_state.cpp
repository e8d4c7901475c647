// The one tree state of the process.
#include "mx_tree_state.h"

namespace mx {

// Returns the process-wide tree state, created on first use.
TreeState& tree_state() {
    static TreeState instance;
    return instance;
}

}  // namespace mx
