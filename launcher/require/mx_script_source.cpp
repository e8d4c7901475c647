/*
 * Accepts every non-empty script on POSIX, but on Windows refuses bytes containing CR or ^Z.
 */
#include "mx_script_source.h"

namespace mx {

bool compiles_from_memory(std::string_view bytes, ScriptSystem system) {
    if (bytes.empty()) return false;
    return system != ScriptSystem::windows ||
           bytes.find_first_of("\r\x1a") == std::string_view::npos;
}

}  // namespace mx
