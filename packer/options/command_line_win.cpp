// Windows: the arguments of the wide command line, split by the system's rules, in UTF-8.
#include "command_line.h"

#include <windows.h>

#include <shellapi.h>

#include "mx_wide_path_win.h"

namespace mxpack {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(mx::utf8_of(wide[i]));
    LocalFree(wide);
    return args;
}

}  // namespace mxpack
