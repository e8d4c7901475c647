// File identities on POSIX systems: device and inode numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_identity.h"

namespace tq::dbm {

bool create_empty(const char* name, int mode, FileIdentity& out) {
    // O_EXCL makes the open fail on any existing name, even a dangling link, so success proves
    // that this call made the file.
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    struct stat info {};
    bool known = fstat(fd, &info) == 0;
    close(fd);
    out = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return known;
}

bool identify(const char* name, FileIdentity& out) {
    struct stat info {};
    // lstat does not follow a link, so a link put in the file's place shows its own inode; on
    // failure out stays unchanged.
    if (lstat(name, &info) != 0) return false;
    out = FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

void remove_file(const char* name) { unlink(name); }

}  // namespace tq::dbm
