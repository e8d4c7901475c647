// Functions the launcher exports from its executable, for the console front end and for
// extension modules (which bind to them after import rewriting).
#pragma once

#include <cstddef>

#include <ruby.h>

extern "C" {

using MxMessageCallback = void (*)(const char* text);
using MxErrorCallback = void (*)(VALUE exception);

// Runs the whole life of the program; returns the exit status.
int MxMain(int argc, char** argv, MxMessageCallback on_message, MxErrorCallback on_error);

// Writes the executable's own file name (no directory) into buffer: at most `size` bytes,
// zero-padded when shorter, cut without a terminating zero when not. Returns buffer.
char* MxGetSelfFileName(char* buffer, size_t size);

// Resolve a name as the archive-first `require` does (same results as rb_require and
// rb_f_require, whose imports they replace).
VALUE mx_require(const char* name);
VALUE mx_f_require(VALUE self, VALUE name);
}
