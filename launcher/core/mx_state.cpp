// The one launcher state of the process.
#include "mx_state.h"

#include "mx_archive_format.h"

namespace mx {

bool program_semantics() { return state().semantics == archive_format::Semantics::program; }

std::string script_file_name(std::string_view relative) {
    if (program_semantics()) return tree_path(relative);
    return std::string(relative);
}

// Returns the process-wide launcher state, created on first use.
LauncherState& state() {
    static LauncherState instance;
    return instance;
}

}  // namespace mx
