// How a packed ELF object that the archive holds, a library or an extension module alike, is
// loaded: into a memory file that the kernel fills from the executable's own file, its imports
// rewritten where its bytes lie (rewrite_elf_imports), and its read-only pages lent by the
// executable's file wherever that holds the image at a page boundary and the image allows it
// (mx_lent_pages), its initialisation run once they are in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mx_modules_state.h"

namespace mx {

// The loader refused the image: dyn_error() says why.
inline constexpr int kLoadRefused = -2;

// Loads the ELF image data[0, size) (a view of the archive) from a memory file, as above. 0,
// with `loaded` holding the handle and the file (already unlinked: its descriptor closed, a
// temporary file's name gone); or kEditRefused when its imports could not be rewritten,
// kLoadRefused, or an errno value when the file could not be made or its lent pages placed.
// On failure nothing stays loaded, open or on the disk, and `loaded.file.where` names what
// could not be made. The packed libraries it needs must be loaded already; called with the
// modules' lock held.
int load_archive_elf(const uint8_t* data, size_t size, LoadedModule& loaded);

}  // namespace mx
