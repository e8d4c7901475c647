// The system calls by which the packed executable is written, as one table: the C library's
// own, which a test replaces to take a service away (unnamed files, /proc, room on the disk)
// and see what the output becomes (tests/unit/packer_output_test.cpp).
#pragma once

#include <sys/types.h>

namespace mxpack {

struct OutputCalls {
    int (*open)(const char*, int, ...);
    ssize_t (*write)(int, const void*, size_t);
    int (*fchmod)(int, mode_t);
    int (*linkat)(int, const char*, int, const char*, int);
    int (*mkstemp)(char*);
    int (*rename)(const char*, const char*);
    int (*close)(int);
};

// The table in use.
OutputCalls& output_calls();

}  // namespace mxpack
