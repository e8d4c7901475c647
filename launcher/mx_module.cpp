// Extension-module loading (being filled in).
#include "mx_module.h"

#include <cstring>

#include "mx_exports.h"

namespace mx {

void load_module_entry(uint8_t*, size_t, VALUE) { rb_raise(rb_eLoadError, "not yet"); }
void load_module_file(VALUE, VALUE) { rb_raise(rb_eLoadError, "not yet"); }
void unload_modules() {}

}  // namespace mx

extern "C" char* MxGetSelfFileName(char* buffer, size_t size) {
    if (size > 0) std::memset(buffer, 0, size);
    return buffer;
}
