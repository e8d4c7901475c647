// The one require state of the process.
#include "mx_require_state.h"

namespace mx {

// Returns the process-wide require state, created on first use.
RequireState& require_state() {
    static RequireState instance;
    return instance;
}

}  // namespace mx
