// The platform's dynamic loader behind one small interface: load, find a symbol, unload, and
// the loader's reason for the last failure.
#pragma once

namespace mx {

// Loads the shared object at `path`, resolving every symbol now and making its symbols
// available to objects loaded later. nullptr on failure (see dyn_error).
void* dyn_open(const char* path);

// Address of the symbol `name` in the loaded object (and what it depends on), or nullptr.
void* dyn_symbol(void* handle, const char* name);

// Unloads an object that dyn_open loaded; a null handle is ignored.
void dyn_close(void* handle);

// The loader's text for the last failed dyn_open or dyn_symbol, copied into a buffer that
// stays valid until the next call of any of these functions; "" when there is none.
const char* dyn_error();

}  // namespace mx
