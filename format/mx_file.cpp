/*
 * Opens a file, checks its kind through the open descriptor, sizes the buffer from fstat and reads
 * until it is full or the file ends.
 */
#include "mx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace mx {

int read_whole_file(const char* path, std::vector<uint8_t>& bytes, bool* opened) {
    bytes.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (opened != nullptr) *opened = fd >= 0;
    if (fd < 0) return errno;
    struct stat info {};
    int err = 0;
    if (fstat(fd, &info) != 0) {
        err = errno;
    } else if (!S_ISREG(info.st_mode)) {
        err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    } else {
        try {
            bytes.resize(static_cast<size_t>(info.st_size));
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
        }
        size_t done = 0;
        // Reads may return less than asked, so done carries the position. At an early end the
        // buffer shrinks to done, which ends the loop.
        while (err == 0 && done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                err = errno;
            else if (n == 0)
                bytes.resize(done);  // the file shrank meanwhile
            else
                done += static_cast<size_t>(n);
        }
    }
    // The error is already saved in err, since close may change errno.
    close(fd);
    if (err != 0) bytes.clear();
    return err;
}

}  // namespace mx
