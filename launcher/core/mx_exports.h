// Functions the launcher exports from its executable, for the console front end and for
// extension modules (which bind to them after import rewriting).
#pragma once

#include <climits>
#include <cstddef>

#include <ruby.h>

#ifndef PATH_MAX
#define PATH_MAX 260
#endif

namespace mx {
// Room for the executable's file name from MxGetSelfFileName: a file name of 255 UTF-16
// characters takes up to 765 bytes in UTF-8, the Windows form, more than the old PATH_MAX.
inline constexpr size_t kSelfNameSize = PATH_MAX > 1024 ? PATH_MAX : 1024;
}  // namespace mx

extern "C" {

using MxMessageCallback = void (*)(const char* text);
using MxErrorCallback = void (*)(VALUE exception);

// Runs the whole life of the program; returns the exit status.
int MxMain(int argc, char** argv, MxMessageCallback on_message, MxErrorCallback on_error);

// Writes the executable's own file name (no directory; UTF-8 on Windows) into buffer: at most
// `size` bytes, zero-padded when shorter, cut without a terminating zero when not. Returns buffer.
char* MxGetSelfFileName(char* buffer, size_t size);

// Resolve a name as the archive-first `require` does (same results as rb_require and
// rb_f_require, whose imports they replace).
VALUE mx_require(const char* name);
VALUE mx_f_require(VALUE self, VALUE name);
}
