// The one image state of the process.
#include "mx_image_state.h"

namespace mx {

// Returns the process-wide image state, created on first use.
ImageState& image_state() {
    static ImageState instance;
    return instance;
}

}  // namespace mx
