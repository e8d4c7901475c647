#include "mx_self_path.h"

#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>

#include "mx_native.h"

namespace mx {

namespace {

std::string linked_path() {
    char path[PATH_MAX];
    const ssize_t length = readlink(kOwnImageLink, path, sizeof path);
    // A path that fills the whole buffer may have been cut: not to be trusted.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return std::string();
    return std::string(path, static_cast<size_t>(length));
}

// Without /proc (a chroot, an unmounted /proc): the path the process was started by, made
// absolute and free of links, which the kernel leaves on the stack whatever argv[0] says.
std::string started_path() {
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr || *started == '\0') return std::string();
    char resolved[PATH_MAX];
    if (realpath(started, resolved) == nullptr) return std::string();
    return std::string(resolved);
}

}  // namespace

std::string self_path() {
    // Taken once, at the first call (start-up): a relative start path names the file only in
    // the working directory of that time, and the link says " (deleted)" once it is removed.
    static const std::string path = [] {
        std::string linked = linked_path();
        return linked.empty() ? started_path() : linked;
    }();
    return path;
}

}  // namespace mx
