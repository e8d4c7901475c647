// The archive-first require (being filled in).
#include "mx_require.h"

#include "mx_exports.h"

namespace mx {

void install_require() {}

}  // namespace mx

extern "C" VALUE mx_require(const char* name) { return rb_require(name); }

extern "C" VALUE mx_f_require(VALUE, VALUE name) { return rb_require_string(name); }
