// Windows: paths held as UTF-8 inside the program, handed to the system's wide calls.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// UTF-16 of UTF-8 text; "" for text that is not valid UTF-8.
std::wstring wide_of(std::string_view utf8);

// UTF-8 of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string utf8_of(std::wstring_view wide);

// The wide form of a UTF-8 path for the system's file calls: as it is while it is shorter than
// MAX_PATH, else its full path in the "\\?\" form, which the calls take at any length. "" when
// the path is not valid UTF-8.
std::wstring wide_path(std::string_view utf8);

// The same for a path already in UTF-16.
std::wstring long_path_form(std::wstring path);

// The system's own message for a Windows error code, in UTF-8 as the system words it (line
// ends included); "" when it has none.
std::string system_message(unsigned long error);

}  // namespace mx
