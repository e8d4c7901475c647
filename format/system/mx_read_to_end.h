// The loop of whole-file reading that both systems' readers share.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace mx {

// What reading a file fails with for its kind: 0 for a regular file, EISDIR for a directory,
// EINVAL for anything else.
inline int kind_error(bool regular, bool directory) {
    return regular ? 0 : directory ? EISDIR : EINVAL;
}

// Reads into `bytes` until `read_some(destination, room)` returns 0; it returns how many bytes it
// read, or -1 with errno set (EINTR is tried again). `size` is where reading starts, not where it
// ends: a file may grow meanwhile, and one of /proc says 0 and holds text; a file that shrinks
// gives what it still held. Returns 0 or the errno of the failure (ENOMEM when memory runs out).
template <typename ReadSome>
int read_to_end(uint64_t size, std::vector<uint8_t>& bytes, ReadSome read_some) {
    size_t done = 0;
    int err = 0;
    try {
        bytes.resize(static_cast<size_t>(size) + 1);
        while (err == 0) {
            if (done == bytes.size()) bytes.resize(bytes.size() * 2);
            const auto n = read_some(bytes.data() + done, bytes.size() - done);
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
    return err;
}

}  // namespace mx
