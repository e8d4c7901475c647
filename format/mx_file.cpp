#include "mx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace mx {

int read_whole_file(const char* path, std::vector<uint8_t>& bytes, bool* opened) {
    bytes.clear();
    // Without O_NONBLOCK the open of a FIFO waits for a writer, before its kind can be told.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened != nullptr) *opened = fd >= 0;
    if (fd < 0) return errno;
    struct stat info {};
    int err = 0;
    if (fstat(fd, &info) != 0) {
        err = errno;
    } else if (!S_ISREG(info.st_mode)) {
        err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    } else {
        // The size is where reading starts, not where it ends: a file of /proc says 0 and
        // holds text, another may grow meanwhile. A file that shrinks gives what it still held.
        size_t done = 0;
        try {
            bytes.resize(static_cast<size_t>(info.st_size) + 1);
            while (err == 0) {
                if (done == bytes.size()) bytes.resize(bytes.size() * 2);
                const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0)
                    err = errno;
                else if (n == 0)
                    break;
                else
                    done += static_cast<size_t>(n);
            }
            bytes.resize(done);
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
        }
    }
    close(fd);
    if (err != 0) bytes.clear();
    return err;
}

}  // namespace mx
