// The console error report of an uncaught exception.
#pragma once

#include <cstdio>
#include <string>

#include <ruby.h>

namespace mx {

// Writes the report for `exception` to `out`: "POSITION: MESSAGE (CLASS)\n", then one
// "\tfrom POSITION" line per further backtrace element. Without a usable backtrace the first
// line is "MESSAGE (CLASS)". No interpreter exception escapes from here.
void write_error_report(VALUE exception, FILE* out);

}  // namespace mx
