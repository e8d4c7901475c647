// The runtime module `Moxel` (being filled in).
#include "mx_runtime.h"

namespace mx {

void define_runtime_module() {}

}  // namespace mx
