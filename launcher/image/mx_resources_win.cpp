// The executable's resources on Windows: icon groups 102 and 103 and no cursor, loaded by the
// system from the executable's own module.
#include <windows.h>

#include <string>

#include "mx_resources.h"

namespace mx {

uintptr_t load_resource(ResourceType type, const ResourceId& id, int& error) {
    HINSTANCE self = GetModuleHandleA(nullptr);
    const std::string name(id.name);
    LPCSTR resource = id.numeric ? MAKEINTRESOURCEA(id.number) : name.c_str();
    SetLastError(0);
    HANDLE handle = type == ResourceType::icon ? static_cast<HANDLE>(LoadIconA(self, resource))
                                               : static_cast<HANDLE>(LoadCursorA(self, resource));
    error = handle == nullptr ? static_cast<int>(GetLastError()) : 0;
    return reinterpret_cast<uintptr_t>(handle);
}

}  // namespace mx
