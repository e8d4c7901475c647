// The stream that an fopen of a tree file hands back, over the descriptor the tree opened.
#pragma once

#include <cerrno>
#include <cstdio>

namespace mx {

// A stream over `fd` made by `open_stream` (the system's fdopen); where that fails, the
// descriptor is closed by `close_descriptor` and nullptr returned with fdopen's errno.
template <typename OpenStream, typename CloseDescriptor>
FILE* stream_over(int fd, const char* mode, OpenStream open_stream,
                  CloseDescriptor close_descriptor) {
    FILE* stream = open_stream(fd, mode);
    if (stream == nullptr) {
        const int err = errno;
        close_descriptor(fd);
        errno = err;
    }
    return stream;
}

}  // namespace mx
