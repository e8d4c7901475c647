// The shared libraries packed beside the extension modules (archive entries of kind 5, named by
// their sonames), loaded from memory files before the modules that need them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mx {

// Loads every packed library that the ELF image bytes[0, size) needs, directly or through other
// packed libraries, each after the libraries it needs, and each once per run: the system
// loader then binds the image's DT_NEEDED names to them by their sonames. Needs that no library
// entry answers (glibc's parts) are left to the system loader, and so is an image that is not
// ELF. Raises nothing: false on failure, with library_failure() saying which library and why.
// Called with the modules' lock held (mx_modules_state.h), as the two below are.
bool load_packed_libraries(const uint8_t* bytes, size_t size);

// "SONAME: reason" for the last failure of load_packed_libraries, valid until its next call.
const char* library_failure();

// Unloads the loaded libraries, last loaded first; called once the modules are unloaded.
void unload_packed_libraries();

}  // namespace mx
