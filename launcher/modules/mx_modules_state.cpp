// The one modules state of the process.
#include "mx_modules_state.h"

namespace mx {

// Returns the process-wide modules state, created on first use.
ModulesState& modules_state() {
    static ModulesState instance;
    return instance;
}

}  // namespace mx
