// The dynamic loader of this platform: dlopen, dlsym, dlclose, dlerror.
#include "mx_dynload.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace mx {

namespace {

char g_error[1024];

// Takes the loader's pending error text (dlerror clears it) into g_error.
void take_error() {
    const char* text = dlerror();
    if (!text) text = "";
    std::strncpy(g_error, text, sizeof g_error - 1);
    g_error[sizeof g_error - 1] = '\0';
}

}  // namespace

// RTLD_NOW: a missing import fails here, as a whole-image load would, not at a later call.
// RTLD_GLOBAL: modules may use each other's symbols, as with the interpreter's own loader.
void* dyn_open(const char* path) {
    g_error[0] = '\0';
    dlerror();
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) take_error();
    return handle;
}

// Modules come from memory files here: the loader opens them by their descriptor's path.
void* dyn_open_image(const uint8_t*, size_t) { return nullptr; }

void* dyn_symbol(void* handle, const char* name) {
    g_error[0] = '\0';
    dlerror();
    void* address = dlsym(handle, name);
    if (!address) take_error();
    return address;
}

// RTLD_NOLOAD only looks: nothing is loaded, and the reference it takes is given back.
bool dyn_is_loaded(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    dlerror();
    if (handle) dlclose(handle);
    return handle != nullptr;
}

void dyn_close(void* handle) {
    if (handle) dlclose(handle);
}

// ELF modules bind by symbol, never by the executable's file name.
bool loader_finds_self_by(std::string_view) { return true; }

void* dyn_own_export(std::string_view name, uint16_t) {
    g_error[0] = '\0';
    dlerror();
    const std::string symbol(name);
    void* address = dlsym(RTLD_DEFAULT, symbol.c_str());
    if (!address) take_error();
    return address;
}

const char* dyn_error() { return g_error; }

}  // namespace mx
