// The console front end: messages and error reports go to the standard error stream.
#include <cstdio>
#include <string>

#include "mx_console.h"
#include "mx_exports.h"
#include "mx_report.h"

namespace {

void console_message(const char* text) { mx::write_console_text(stderr, std::string(text) + "\n"); }

void console_error(VALUE exception) { mx::write_error_report(exception, stderr); }

}  // namespace

int main(int argc, char** argv) { return MxMain(argc, argv, console_message, console_error); }
