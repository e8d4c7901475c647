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
// absolute and free of links.
std::string started_path() {
    const std::string started = start_command();
    if (started.empty()) return std::string();
    char resolved[PATH_MAX];
    if (realpath(started.c_str(), resolved) == nullptr) return std::string();
    return std::string(resolved);
}

}  // namespace

std::string start_command() {
    // The kernel leaves the name given to execve on the stack.
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    return started == nullptr ? std::string() : std::string(started);
}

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
