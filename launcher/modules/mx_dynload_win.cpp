// The dynamic loader of Windows: LoadLibraryExW, GetProcAddress, FreeLibrary. The reason for a
// failure is the system's error number, in decimal.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mx_dynload.h"
#include "mx_pemap_win.h"
#include "mx_self_path.h"
#include "mx_wide_path_win.h"

namespace mx {

namespace {

char g_error[32];

// The modules mapped from memory: their handles are told apart from the system's by this list.
std::vector<MappedModule*> g_mapped;

void take_error() { std::snprintf(g_error, sizeof g_error, "%lu", GetLastError()); }

MappedModule* mapped(void* handle) {
    auto it = std::find(g_mapped.begin(), g_mapped.end(), static_cast<MappedModule*>(handle));
    return it == g_mapped.end() ? nullptr : *it;
}

}  // namespace

// The altered search path: a DLL that the module needs is looked for beside the module first.
void* dyn_open(const char* path) {
    g_error[0] = '\0';
    const std::wstring wide = wide_path(path);
    HMODULE module = wide.empty()
                         ? nullptr
                         : LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (wide.empty()) SetLastError(ERROR_INVALID_NAME);
    if (!module) take_error();
    return reinterpret_cast<void*>(module);
}

// Mapped by the launcher: the rewriting has named the executable by its file name where the
// loader would find it so, and bound the imports from it itself where not.
void* dyn_open_image(const uint8_t* bytes, size_t size) {
    const std::string self = self_path();
    const std::string name = self.substr(self.find_last_of("\\/") + 1);
    MappedModule* module = map_module(bytes, size, name);
    if (module != nullptr) g_mapped.push_back(module);
    return module;
}

void* dyn_symbol(void* handle, const char* name) {
    g_error[0] = '\0';
    if (MappedModule* module = mapped(handle)) {
        void* address = mapped_symbol(module, name);
        if (!address)
            std::snprintf(g_error, sizeof g_error, "%lu",
                          static_cast<unsigned long>(ERROR_PROC_NOT_FOUND));
        return address;
    }
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), name);
    if (!address) take_error();
    return reinterpret_cast<void*>(address);
}

// Only ELF modules bring packed libraries; a DLL of that name is looked up all the same.
bool dyn_is_loaded(const char* name) { return GetModuleHandleA(name) != nullptr; }

void dyn_close(void* handle) {
    if (MappedModule* module = mapped(handle)) {
        g_mapped.erase(std::find(g_mapped.begin(), g_mapped.end(), module));
        unmap_module(module);
    } else if (handle) {
        FreeLibrary(static_cast<HMODULE>(handle));
    }
}

// The loader takes the DLL names of a module's imports as narrow text, which Wine reads a byte
// at a time as ASCII and Windows in its ANSI code page: a name beyond ASCII cannot be relied on
// to match the executable's own.
bool loader_finds_self_by(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void* dyn_own_export(std::string_view name, uint16_t ordinal) {
    g_error[0] = '\0';
    const std::string symbol(name);
    FARPROC address = GetProcAddress(GetModuleHandleW(nullptr),
                                     name.empty() ? MAKEINTRESOURCEA(ordinal) : symbol.c_str());
    if (!address) take_error();
    return reinterpret_cast<void*>(address);
}

const char* dyn_error() { return g_error; }

// Packed libraries are ELF images, loaded on the systems that load those.
bool dyn_lender_offset(const uint8_t*, size_t, uint64_t&, uint64_t&) { return false; }

int dyn_open_lender() { return -1; }

void dyn_close_lender(int) {}

bool dyn_map_lent(void*, const LentSpan&, int, uint64_t) { return false; }

bool dyn_run_init(void*, const InitCalls&) { return false; }

}  // namespace mx
