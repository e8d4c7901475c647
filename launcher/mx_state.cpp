// The one launcher state of the process.
#include "mx_state.h"

namespace mx {

// Returns the process-wide launcher state, created on first use.
LauncherState& state() {
    static LauncherState instance;
    return instance;
}

}  // namespace mx
