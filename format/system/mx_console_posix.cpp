// Text for the user on POSIX systems: the bytes as they are.
#include "mx_console.h"

namespace mx {

void write_console_text(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace mx
