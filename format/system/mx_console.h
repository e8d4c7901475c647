// Text for the user on a standard stream: messages, error reports.
#pragma once

#include <cstdio>
#include <string_view>

namespace mx {

// Writes `text` whole to `stream`, after what the stream holds. Elsewhere the bytes go as they
// are. On Windows, UTF-8 text goes to a console as characters (WriteConsoleW) and to a file or
// pipe in the console's output code page (the ANSI one without a console; UTF-8 itself under
// 65001); text that is not UTF-8 goes as its bytes. Either way in one write.
void write_console_text(std::FILE* stream, std::string_view text);

}  // namespace mx
