// Files that hold a rewritten module image for the loader: an anonymous memory file where the
// system has them, so nothing ever reaches the disk, else a private temporary file. On Windows,
// a temporary file that the system deletes once the process no longer holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <vector>

#include "mx_lent_pages.h"
#include "mx_native.h"

namespace mx {

// Only Windows words a failure itself, naming every folder it tried.
inline constexpr size_t kModulePathSize = kNativePathSize;
inline constexpr size_t kModuleReasonSize = kBuiltForWindows ? 4 * kModulePathSize : 1;

struct ModuleFile {
    int fd = -1;                           // the open file
    char temp_path[kModulePathSize] = {};  // a temporary file on the disk, or "" for a memory file
    char load_path[kModulePathSize] = {};  // the path to hand to the loader
    char where[kModulePathSize] = {};      // what a failure to make the file names: "memfd:ruby",
                                           // or the temporary directory
    char reason[kModuleReasonSize] = {};   // Windows: a failure as the system words it, each
                                           // folder tried with its reason; "" elsewhere
    void* keeper = nullptr;                // Windows: the handle that deletes the file when closed
};

// Makes a file holding bytes[0, size): a memory file named "ruby", or where those are
// unavailable a temporary file (see make_temp_module_file). Returns 0, or an errno value with
// nothing left open or on the disk.
int make_module_file(const uint8_t* bytes, size_t size, ModuleFile& file);

// make_module_file, then `edit` changes the file's bytes where they lie (a writable view of the
// file), so that a large image whose edit touches a few pages is copied once, by the kernel
// where it can, and never through the process. An edit that fails (false) leaves nothing:
// the result is then kEditRefused. The spans of `left_out` (ascending, inside the image, none
// touched by the edit) are left as holes of a memory file, for the executable's file to lend
// once the image is loaded (Windows writes every byte).
inline constexpr int kEditRefused = -1;
int make_edited_module_file(const uint8_t* bytes, size_t size, bool (*edit)(uint8_t*, size_t),
                            ModuleFile& file, const std::vector<LentSpan>* left_out = nullptr);

// Writes bytes[span] into the open file at its place, where make_edited_module_file left a hole
// that nothing could lend after all. 0 or errno.
int fill_left_out(ModuleFile& file, const uint8_t* bytes, const LentSpan& span);

// Makes a temporary file "rubyXXXXXX" with mode 0600 in `dir` ($TMPDIR or /tmp when null or
// empty; on Windows the first of the system's temporary folder, TMP, TEMP and the user's local
// application data Temp that takes it) holding the bytes. Returns 0, or an errno value with nothing
// left behind; `where` names the directory either way.
int make_temp_module_file(const char* dir, const uint8_t* bytes, size_t size, ModuleFile& file);

// Closes the file and removes a temporary file from the disk; safe to call twice.
void discard_module_file(ModuleFile& file);

// Called once the loader holds the file: removes a temporary file from the disk where the
// system allows that for a loaded module, and closes the descriptor where the loader's mapping
// alone keeps the contents alive.
void unlink_module_file(ModuleFile& file);

// The name the system loader knows the loaded file by, which other modules may import from.
std::string module_file_name(const ModuleFile& file);

}  // namespace mx
