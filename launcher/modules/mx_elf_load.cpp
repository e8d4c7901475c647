// The one way a packed ELF object goes from the archive to the loader (see the header). What
// may be lent is decided by plan_lending alone; this file only carries the plan out.
#include "mx_elf_load.h"

#include <cerrno>

#include "mx_dynload.h"
#include "mx_image.h"
#include "mx_lent_pages.h"
#include "mx_memfile.h"

namespace mx {

namespace {

// A lent span costs a mapping of its own; below this, copying it costs less.
constexpr uint64_t kLentMinimum = 64 * 1024;

// The lending for an image's bytes: where the executable's file holds them at a page boundary
// (so its pages can stand in for the image's) and the image allows it; else false.
bool plan_image_lending(const uint8_t* data, size_t size, uint64_t& file_offset,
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

// Maps the lent spans over the loaded image, filling the memory file's hole where a span
// cannot be mapped, then runs the image's initialisation. 0 or errno.
int finish_lending(LoadedModule& loaded, const uint8_t* data, uint64_t file_offset,
                   const LendingPlan& plan) {
    const int source = dyn_open_lender();
    int err = 0;
    for (const LentSpan& span : plan.spans)
        if (!dyn_map_lent(loaded.handle, span, source, file_offset) && err == 0)
            err = fill_left_out(loaded.file, data, span);
    dyn_close_lender(source);
    if (err == 0 && !dyn_run_init(loaded.handle, plan.init)) err = EINVAL;
    return err;
}

}  // namespace

int load_archive_elf(const uint8_t* data, size_t size, LoadedModule& loaded) {
    loaded = LoadedModule{};
    uint64_t file_offset = 0;
    LendingPlan plan;
    const bool lending = plan_image_lending(data, size, file_offset, plan);
    const int made =
        make_edited_module_file(data, size, lending ? rewrite_holding_back_init : rewrite,
                                loaded.file, lending ? &plan.spans : nullptr);
    if (made != 0) return made;
    loaded.handle = dyn_open(loaded.file.load_path);
    if (loaded.handle != nullptr && lending) {
        if (const int err = finish_lending(loaded, data, file_offset, plan)) {
            dyn_close(loaded.handle);
            loaded.handle = nullptr;
            discard_module_file(loaded.file);
            return err;
        }
    }
    unlink_module_file(loaded.file);
    if (loaded.handle == nullptr) {
        discard_module_file(loaded.file);
        return kLoadRefused;
    }
    return 0;
}

}  // namespace mx
