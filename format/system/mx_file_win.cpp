// Whole-file reading on Windows: the same as elsewhere, in binary mode, the path in UTF-8.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "mx_file.h"
#include "mx_read_to_end.h"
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
    int err = _fstat64(fd, &info) != 0 ? errno
                                       : kind_error((info.st_mode & _S_IFMT) == _S_IFREG,
                                                    (info.st_mode & _S_IFMT) == _S_IFDIR);
    if (err == 0) {
        err = read_to_end(static_cast<uint64_t>(info.st_size), bytes,
                          [fd](uint8_t* destination, size_t room) {
                              // _read takes at most INT_MAX bytes at a time.
                              const unsigned chunk =
                                  room > 0x40000000u ? 0x40000000u : static_cast<unsigned>(room);
                              return _read(fd, destination, chunk);
                          });
    }
    _close(fd);
    if (err != 0) bytes.clear();
    return err;
}

}  // namespace mx
