// The running executable's own path on Windows: its module file name, made a full path.
#include <windows.h>

#include "mx_self_path.h"

namespace mx {

std::string self_path() {
    char module[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, module, sizeof module);
    // A name that fills the whole buffer has been cut: not to be trusted.
    if (length == 0 || length >= sizeof module) return std::string();
    char full[MAX_PATH];
    const DWORD full_length = GetFullPathNameA(module, sizeof full, full, nullptr);
    if (full_length == 0 || full_length >= sizeof full) return std::string();
    return std::string(full, full_length);
}

}  // namespace mx
