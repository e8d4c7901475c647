// POSIX streams carry bytes as they are written.
#include "mx_streams.h"

namespace mx {

void prepare_standard_streams() {}

}  // namespace mx
