// The dynamic loader of Windows: LoadLibraryEx, GetProcAddress, FreeLibrary. The reason for a
// failure is the system's error number, in decimal.
#include <windows.h>

#include <cstdio>

#include "mx_dynload.h"

namespace mx {

namespace {

char g_error[32];

void take_error() { std::snprintf(g_error, sizeof g_error, "%lu", GetLastError()); }

}  // namespace

// The altered search path: a DLL that the module needs is looked for beside the module first.
void* dyn_open(const char* path) {
    g_error[0] = '\0';
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) take_error();
    return reinterpret_cast<void*>(module);
}

void* dyn_symbol(void* handle, const char* name) {
    g_error[0] = '\0';
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), name);
    if (!address) take_error();
    return reinterpret_cast<void*>(address);
}

void dyn_close(void* handle) {
    if (handle) FreeLibrary(static_cast<HMODULE>(handle));
}

const char* dyn_error() { return g_error; }

}  // namespace mx
