// Packed libraries go to memory files and are loaded under their own sonames, so that the
// system loader, meeting a DT_NEEDED name, takes the object already loaded whose soname matches
// instead of looking on the disk. Their imports get the modules' rewriting, so a library that
// names the interpreter binds to the executable. A library that the executable's file holds at a
// page boundary has its read-only segments lent by that file instead of copied (mx_lent_pages).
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
#include "mx_image.h"
#include "mx_image_state.h"
#include "mx_lent_pages.h"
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

// A lent span costs a mapping of its own; below this, copying it costs less.
constexpr uint64_t kLentMinimum = 64 * 1024;

// The lending for a library's bytes: where the executable's file holds them at a page boundary
// (so its pages can stand in for the image's) and the image allows it; else false.
bool plan_library_lending(const uint8_t* data, size_t size, uint64_t& file_offset,
                          LendingPlan& plan) {
    uint64_t page = 0;
    return dyn_lender_offset(data, size, file_offset, page) &&
           plan_lending(data, size, page, kLentMinimum, plan);
}

bool rewrite(uint8_t* bytes, size_t length) {
    return rewrite_elf_imports(bytes, length) == RewriteStatus::ok;
}

bool rewrite_holding_back_init(uint8_t* bytes, size_t length) {
    return rewrite(bytes, length) && hold_back_init(bytes, length);
}

// Maps the lent spans over the loaded library, filling the memory file's hole where a span
// cannot be mapped, then runs the library's initialisation. 0 or errno.
int finish_lending(LoadedModule& library, const uint8_t* data, uint64_t file_offset,
                   const LendingPlan& plan) {
    const int source = dyn_open_lender();
    int err = 0;
    for (const LentSpan& span : plan.spans)
        if (!dyn_map_lent(library.handle, span, source, file_offset) && err == 0)
            err = fill_left_out(library.file, data, span);
    dyn_close_lender(source);
    if (err == 0 && !dyn_run_init(library.handle, plan.init)) err = EINVAL;
    return err;
}

// Its needs first, then the library itself from a memory file.
bool load_library_now(const std::string& soname, const uint8_t* data, size_t size) {
    if (!load_needs(data, size)) return false;
    LoadedModule library;
    uint64_t file_offset = 0;
    LendingPlan plan;
    const bool lending = plan_library_lending(data, size, file_offset, plan);
    const int error_number =
        make_edited_module_file(data, size, lending ? rewrite_holding_back_init : rewrite,
                                library.file, lending ? &plan.spans : nullptr);
    if (error_number == kEditRefused)
        return fail(soname, "its import table could not be rewritten");
    if (error_number != 0) return fail(soname, strerror(error_number));
    library.handle = dyn_open(library.file.load_path);
    if (library.handle != nullptr && lending) {
        if (const int err = finish_lending(library, data, file_offset, plan)) {
            dyn_close(library.handle);
            discard_module_file(library.file);
            return fail(soname, strerror(err));
        }
    }
    unlink_module_file(library.file);
    if (library.handle == nullptr) {
        discard_module_file(library.file);
        return fail(soname, dyn_error());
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
