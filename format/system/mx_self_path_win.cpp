// The running executable's own path on Windows: its module file name, made a full path, in
// UTF-8 whatever the code page and however long.
#include <windows.h>

#include <string>

#include "mx_self_path.h"
#include "mx_wide_path_win.h"

namespace mx {

std::string self_path() {
    // The name is cut to the buffer without telling its length: the buffer grows until it holds
    // the whole name with room to spare.
    std::wstring module(MAX_PATH, L'\0');
    DWORD length = 0;
    for (;;) {
        length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (length == 0) return std::string();
        if (length < module.size() - 1) break;
        if (module.size() >= 0x10000) return std::string();
        module.resize(module.size() * 2);
    }
    module.resize(length);
    std::wstring full(length + MAX_PATH, L'\0');
    const DWORD full_length =
        GetFullPathNameW(module.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (full_length == 0 || full_length >= full.size()) return std::string();
    full.resize(full_length);
    return utf8_of(full);
}

// Windows hands a process its command line only, which the starting program writes as it likes.
std::string start_command() { return std::string(); }

}  // namespace mx
