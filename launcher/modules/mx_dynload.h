// The platform's dynamic loader behind one small interface: load, find a symbol, unload, and
// the loader's reason for the last failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mx_lent_pages.h"

namespace mx {

// Loads the shared object at `path`, resolving every symbol now and making its symbols
// available to objects loaded later. nullptr on failure (see dyn_error).
void* dyn_open(const char* path);

// Loads a module straight from its image bytes[0, size) where the platform can, so no file is
// written (Windows); nullptr where it cannot, and the caller loads it from a file. Imports named
// after the running executable bind to it. Handles from here go to dyn_symbol and dyn_close.
void* dyn_open_image(const uint8_t* bytes, size_t size);

// The executable's own file as the lender of pages to images loaded from its bytes: where
// bytes[0, size) stand in it at a page boundary, and the page size. False where they do not, and
// where the platform loads no ELF images.
bool dyn_lender_offset(const uint8_t* bytes, size_t size, uint64_t& file_offset, uint64_t& page);

// A descriptor of the executable's own file for dyn_map_lent, or -1; dyn_close_lender closes it.
int dyn_open_lender();
void dyn_close_lender(int source);

// Maps `span` of the image that `handle` loaded (see plan_lending) from the descriptor `source`,
// where the image's bytes start at `file_offset`, over the loader's mapping. False where the
// platform or the file does not allow it: the loader's mapping then stays.
bool dyn_map_lent(void* handle, const LentSpan& span, int source, uint64_t file_offset);

// Runs the initialisation that the image's loading held back (see hold_back_init) as the loader
// runs it: DT_INIT, then each DT_INIT_ARRAY pointer in order, with the program's arguments and
// environment. False when the loader cannot tell where the image stands.
bool dyn_run_init(void* handle, const InitCalls& init);

// Address of the symbol `name` in the loaded object (and what it depends on), or nullptr.
void* dyn_symbol(void* handle, const char* name);

// True when an object known to the loader by `name` (its soname, on ELF) is loaded already: a
// DT_NEEDED entry naming it binds to that one.
bool dyn_is_loaded(const char* name);

// Unloads an object that dyn_open loaded; a null handle is ignored.
void dyn_close(void* handle);

// True when the system loader finds the running executable under the DLL name `name` in a
// module's import table, so a module's imports can bind to it by that name.
bool loader_finds_self_by(std::string_view name);

// The address of the running executable's export `name`, or of its export `ordinal` when `name`
// is empty; nullptr, with the loader's reason for dyn_error, when there is none.
void* dyn_own_export(std::string_view name, uint16_t ordinal);

// The loader's text for the last failed dyn_open, dyn_symbol or dyn_own_export, copied into a
// buffer that stays valid until the next call of any of these functions; "" when there is none.
const char* dyn_error();

}  // namespace mx
