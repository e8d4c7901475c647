// Whole-file reading on Windows: the same as elsewhere, in binary mode, the path in UTF-8.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>

#include "mx_file.h"
#include "mx_wide_path_win.h"

namespace mx {

int read_whole_file(const char* path, std::vector<uint8_t>& bytes, bool* opened) {
    bytes.clear();
    const std::wstring wide = wide_path(path);
    if (opened != nullptr) *opened = false;
    if (wide.empty()) return ENOENT;  // no such name can exist
    const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (opened != nullptr) *opened = fd >= 0;
    if (fd < 0) return errno;
    struct _stat64 info {};
    int err = 0;
    if (_fstat64(fd, &info) != 0) {
        err = errno;
    } else if ((info.st_mode & _S_IFMT) != _S_IFREG) {
        err = (info.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : EINVAL;
    } else {
        // The size is where reading starts, not where it ends: a file may grow meanwhile. A
        // file that shrinks gives what it still held.
        size_t done = 0;
        try {
            bytes.resize(static_cast<size_t>(info.st_size) + 1);
            while (err == 0) {
                if (done == bytes.size()) bytes.resize(bytes.size() * 2);
                const size_t left = bytes.size() - done;
                const unsigned chunk =
                    left > 0x40000000u ? 0x40000000u : static_cast<unsigned>(left);
                const int n = _read(fd, bytes.data() + done, chunk);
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
    _close(fd);
    if (err != 0) bytes.clear();
    return err;
}

}  // namespace mx
