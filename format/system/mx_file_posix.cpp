#include "mx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mx_read_to_end.h"

namespace mx {

int read_whole_file(const char* path, std::vector<uint8_t>& bytes, bool* opened) {
    bytes.clear();
    // Without O_NONBLOCK the open of a FIFO waits for a writer, before its kind can be told.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (opened != nullptr) *opened = fd >= 0;
    if (fd < 0) return errno;
    struct stat info {};
    int err =
        fstat(fd, &info) != 0 ? errno : kind_error(S_ISREG(info.st_mode), S_ISDIR(info.st_mode));
    if (err == 0) {
        err = read_to_end(
            static_cast<uint64_t>(info.st_size), bytes,
            [fd](uint8_t* destination, size_t room) { return read(fd, destination, room); });
    }
    close(fd);
    if (err != 0) bytes.clear();
    return err;
}

}  // namespace mx
