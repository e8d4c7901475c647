/*
 * Copies argv without the program's name; argc must be at least 1.
 */
#include "command_line.h"

namespace mxpack {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace mxpack
