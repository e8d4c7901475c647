// The one core state of the process.
#include "mx_state.h"

namespace mx {

// Returns the process-wide core state, created on first use.
CoreState& core_state() {
    static CoreState instance;
    return instance;
}

}  // namespace mx
