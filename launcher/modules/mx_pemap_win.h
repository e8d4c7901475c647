// Windows: a DLL image mapped by the launcher itself, straight from memory, so no module file
// is written: sections, relocations, imports, TLS callbacks and the exception table, then the
// DLL's entry point, as the system loader would do them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mx {

struct MappedModule;

// Maps the PE32+ DLL image bytes[0, size) and runs its initialisation. Imports from a DLL named
// `self_name` (any letter case) bind to the running executable, the others to the DLLs the
// system loads. nullptr when it cannot: a malformed or foreign image, a part the mapping does
// not handle (TLS data), a missing DLL or import, an entry point that refuses; nothing stays
// mapped or loaded then.
MappedModule* map_module(const uint8_t* bytes, size_t size, std::string_view self_name);

// The address of the mapped module's export `name`, or nullptr.
void* mapped_symbol(const MappedModule* module, const char* name);

// Tells the module it goes, and unmaps it with everything it loaded.
void unmap_module(MappedModule* module);

}  // namespace mx
