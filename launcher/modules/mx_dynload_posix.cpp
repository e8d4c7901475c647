// The dynamic loader of this platform: dlopen, dlsym, dlclose, dlerror.
#include "mx_dynload.h"
#include "mx_selfmap.h"
#include "mx_system_calls.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace mx {

namespace {

char g_error[1024];

// What the loader hands a library's initialisation: the program's arguments, as the C library
// passes them to the executable's own initialisers.
int g_argc = 0;
char** g_argv = nullptr;

__attribute__((constructor)) void keep_arguments(int argc, char** argv, char**) {
    g_argc = argc;
    g_argv = argv;
}

link_map* link_map_of(void* handle) {
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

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

bool dyn_lender_offset(const uint8_t* bytes, size_t size, uint64_t& file_offset, uint64_t& page) {
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || !own_file_offset(bytes, size, file_offset)) return false;
    page = static_cast<uint64_t>(page_size);
    return file_offset % page == 0;
}

int dyn_open_lender() { return open_own_image(); }

void dyn_close_lender(int source) {
    if (source >= 0) close(source);
}

bool dyn_map_lent(void* handle, const LentSpan& span, int source, uint64_t file_offset) {
    const link_map* map = link_map_of(handle);
    if (map == nullptr || source < 0) return false;
    void* at = reinterpret_cast<void*>(map->l_addr + span.vaddr);
    const int protection = PROT_READ | (span.executable ? PROT_EXEC : 0);
    void* mapped = system_calls().mmap(at, span.length, protection, MAP_PRIVATE | MAP_FIXED, source,
                                       static_cast<off_t>(file_offset + span.offset));
    return mapped == at;
}

bool dyn_run_init(void* handle, const InitCalls& init) {
    using Init = void (*)(int, char**, char**);
    const link_map* map = link_map_of(handle);
    if (map == nullptr) return false;
    const uintptr_t base = map->l_addr;
    if (init.has_init) reinterpret_cast<Init>(base + init.init)(g_argc, g_argv, environ);
    // The pointers as relocated, read where the loaded image holds them.
    const auto* array = reinterpret_cast<const uintptr_t*>(base + init.array);
    for (uint64_t i = 0; i < init.array_count; ++i)
        reinterpret_cast<Init>(array[i])(g_argc, g_argv, environ);
    return true;
}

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
