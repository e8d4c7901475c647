// Extension modules: rewrite an image's imports, put it in a memory file, load, initialise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <ruby.h>

#include "mx_archive_format.h"

namespace mx {

// Loads the module image at data[0, size) of the archive buffer under `feature` (its Init_
// name comes from it): a copy is rewritten and goes to the memory file, the archive stays as
// it is. Raises LoadError with messages 4 to 7.
void load_module_entry(const uint8_t* data, size_t size, VALUE feature);

// Same for a module file found on the disk at `path`, read whole into a block of its own.
void load_module_file(VALUE path, VALUE feature);

// Loads a module image of the archive for a caller that initialises it itself (the
// interpreter's own loading of a tree file): rewritten and loaded from memory as above, then
// listed for the clean-up. Gives the handle, or nullptr with the failure's text in `failure`,
// worded as load_module_entry's LoadError. Any thread may call it (a dlopen of a tree path).
void* open_module_image(const uint8_t* data, size_t size, std::string_view feature,
                        std::string& failure);

// Unloads every listed module, last loaded first, and closes or removes its file; then the
// packed libraries they needed.
void unload_modules();

// The modules at the end of a run with `semantics`, after the interpreter's clean-up: under the
// launcher's semantics, and on Windows, whose temporary module files go only once their modules
// are unloaded, unload_modules. A general program's modules elsewhere stay loaded to the
// process's exit, as the interpreter's own extensions do: nothing of theirs is open or on the
// disk by then, and the C library's exit runs their destructors, last loaded first.
void end_modules(archive_format::Semantics semantics);

}  // namespace mx
