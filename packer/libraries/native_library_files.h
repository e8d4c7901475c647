// The file-system side of packing the libraries that extension modules need.
#pragma once

#include <cstdint>
#include <vector>

#include "entry_plan.h"

namespace mxpack {

// Adds to `plan` a library entry (kind 5, named by its soname) for every shared library beyond
// glibc that its extension modules need, as this machine's loader finds them (LD_LIBRARY_PATH,
// the objects' RPATH and RUNPATH, /etc/ld.so.cache, the system's library directories), every
// library after those it needs. What the launcher `core` needs itself is loaded before any
// module, so it is not packed (a sanitizer build's runtimes; glibc's parts alone otherwise).
// Throws PackError naming the library and the module that needs it when one cannot be packed.
void add_native_libraries(EntryPlan& plan, const std::vector<uint8_t>& core);

}  // namespace mxpack
