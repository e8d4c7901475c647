// Writing the packed executable on POSIX systems: through an unnamed file where the file system
// has them, else a hidden temporary file renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "output_calls_posix.h"
#include "output_file.h"
#include "pack_error.h"

namespace mxpack {

const char* const kCoreFileName = "mxcore";

OutputCalls& output_calls() {
    static OutputCalls calls{::open, ::write, ::fchmod, ::linkat, ::mkstemp, ::rename, ::close};
    return calls;
}

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

namespace {

// Blocks the usual termination signals while the output is written, so a named temporary file
// is always either renamed or removed; they are delivered when the guard ends. A kill cannot be
// blocked: the unnamed file is what makes that safe.
class SignalGuard {
  public:
    SignalGuard() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&blocked, signal);
        sigprocmask(SIG_BLOCK, &blocked, &saved_);
    }
    ~SignalGuard() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

  private:
    sigset_t saved_;
};

// The mode of a new executable, as a linker gives it: everyone may read and run it, less what
// the umask withholds.
mode_t executable_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0777 & ~mask;
}

// Writes all of `bytes` to `fd` and gives it the executable's mode. Returns "" or the
// failure's text.
std::string fill(int fd, const std::string& path, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = output_calls().write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return system_error("cannot write", path);
        done += static_cast<size_t>(put);
    }
    if (output_calls().fchmod(fd, executable_mode()) != 0)
        return system_error("cannot write", path);
    return "";
}

// A name for a temporary file beside `path`: its directory, a dot, its base name, ".mxpack-"
// and six characters that `mkstemp` or the caller fills in.
std::string temporary_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".mxpack-XXXXXX";
}

// Gives the complete unnamed file `fd` the name `path`, replacing what is there. A name is
// linked in one step; an existing file is replaced by linking under a temporary name first
// and renaming that over it. Returns 0 or errno.
int link_unnamed(int fd, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto link_as = [&self](const std::string& name) {
        return output_calls().linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
                                     AT_SYMLINK_FOLLOW);
    };
    if (link_as(path) == 0) return 0;
    if (errno != EEXIST) return errno;
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        std::string temp = temporary_name(path);
        for (size_t i = temp.size() - 6; i < temp.size(); ++i) temp[i] = kLetters[random() % 62];
        if (link_as(temp) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (output_calls().rename(temp.c_str(), path.c_str()) == 0) return 0;
        const int err = errno;
        unlink(temp.c_str());
        return err;
    }
    return EEXIST;
}

// Writes `bytes` to `path` (an executable's mode) through a file without a name in the same
// directory, which nothing can leave behind, not even a kill; it gets its name once it is complete.
// Returns false, having written nothing, where the file system has no unnamed files (or the
// name cannot be linked); throws PackError for a failure to write.
bool write_unnamed(const std::string& path, const std::vector<uint8_t>& bytes) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = output_calls().open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    std::string failure = fill(fd, path, bytes);
    if (failure.empty()) {
        const int err = link_unnamed(fd, path);
        if (err == ENOENT || err == EPERM || err == EXDEV) {  // no /proc, or no linking here
            output_calls().close(fd);
            return false;
        }
        if (err != 0) {
            errno = err;
            failure = system_error("cannot write", path);
        }
    }
    if (output_calls().close(fd) != 0 && failure.empty())
        failure = system_error("cannot write", path);
    if (!failure.empty()) throw PackError(failure);
    return true;
}

// Writes `bytes` to a hidden temporary file beside `path` and renames it to `path`; on any
// failure the temporary file is removed.
void write_named(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string temp = temporary_name(path);
    const int fd = output_calls().mkstemp(temp.data());
    if (fd < 0) throw PackError(system_error("cannot write", path));
    std::string failure = fill(fd, path, bytes);
    if (output_calls().close(fd) != 0 && failure.empty())
        failure = system_error("cannot write", path);
    if (failure.empty() && output_calls().rename(temp.c_str(), path.c_str()) != 0)
        failure = system_error("cannot write", path);
    if (!failure.empty()) {
        unlink(temp.c_str());
        throw PackError(failure);
    }
}

}  // namespace

// Mode 0777 less the umask, as a linker's output.
void write_executable(const std::string& path, const std::vector<uint8_t>& bytes) {
    SignalGuard guard;
    if (!write_unnamed(path, bytes)) write_named(path, bytes);
}

}  // namespace mxpack
