// The one launcher state of the process.
#include "mx_state.h"

#include "mx_archive_format.h"

namespace mx {

std::string script_file_name(std::string_view relative) {
    if ((state().index.options & archive_format::kProgramSemantics) != 0)
        return tree_path(relative);
    return std::string(relative);
}

// Returns the process-wide launcher state, created on first use.
LauncherState& state() {
    static LauncherState instance;
    return instance;
}

}  // namespace mx
