#include "mx_self_path.h"

#include <unistd.h>
#include <climits>

namespace mx {

std::string self_path() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // A path that fills the whole buffer may have been cut: not to be trusted.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

}  // namespace mx
