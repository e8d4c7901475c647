// Packed libraries go to memory files and are loaded under their own sonames, so that the
// system loader, meeting a DT_NEEDED name, takes the object already loaded whose soname matches
// instead of looking on the disk. Their imports get the modules' rewriting, so a library that
// names the interpreter binds to the executable. A library that the executable's file holds at a
// page boundary has its read-only segments lent by that file instead of copied (mx_elf_load).
#include "mx_libraries.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mx_archive.h"
#include "mx_dynload.h"
#include "mx_elf_dynamic.h"
#include "mx_elf_load.h"
#include "mx_image.h"
#include "mx_image_state.h"
#include "mx_memfile.h"
#include "mx_modules_state.h"

namespace mx {

namespace {

bool fail(const std::string& soname, const char* reason) {
    char* failure = modules_state().library_failure;
    snprintf(failure, kFailureTextSize, "%s: %s", soname.c_str(), reason);
    return false;
}

bool load_library(const std::string& soname, const uint8_t* data, size_t size);

bool load_library_now(const std::string& soname, const uint8_t* data, size_t size);

bool load_needs(const uint8_t* bytes, size_t size) {
    if (image_format(bytes, size) != ImageFormat::elf) return true;
    elf64::DynamicInfo info;
    // An image the reader refuses is left to the module loader, which reports it.
    if (elf64::read_dynamic_info(bytes, size, info) != nullptr) return true;
    const ArchiveIndex& index = image_state().index;
    for (const std::string& name : info.needed) {
        const uint32_t id = entry_id(index, name);
        if (id == 0 || entry_kind(index, id) != kEntryLibrary ||
            modules_state().taken.count(name) != 0)
            continue;
        if (!load_library(name, entry_data(index, id), entry_size(index, id))) return false;
    }
    return true;
}

// Takes `soname` for loaded; on failure gives it back, so a later require tries again.
bool load_library(const std::string& soname, const uint8_t* data, size_t size) {
    std::set<std::string>& taken = modules_state().taken;
    taken.insert(soname);
    const bool loaded = load_library_now(soname, data, size);
    if (!loaded) taken.erase(soname);
    return loaded;
}

// Its needs first, then the library itself from a memory file.
bool load_library_now(const std::string& soname, const uint8_t* data, size_t size) {
    if (!load_needs(data, size)) return false;
    LoadedModule library;
    switch (const int result = load_archive_elf(data, size, library)) {
        case 0:
            break;
        case kEditRefused:
            return fail(soname, "its import table could not be rewritten");
        case kLoadRefused:
            return fail(soname, dyn_error());
        default:
            return fail(soname, strerror(result));
    }
    modules_state().libraries.push_back(library);
    return true;
}

}  // namespace

bool load_packed_libraries(const uint8_t* bytes, size_t size) {
    modules_state().library_failure[0] = '\0';
    return load_needs(bytes, size);
}

const char* library_failure() { return modules_state().library_failure; }

void unload_packed_libraries() {
    ModulesState& modules = modules_state();
    for (auto it = modules.libraries.rbegin(); it != modules.libraries.rend(); ++it) {
        dyn_close(it->handle);
        discard_module_file(it->file);
    }
    modules.libraries.clear();
    modules.taken.clear();
}

}  // namespace mx
