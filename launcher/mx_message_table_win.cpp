// The message table as the executable's string resources, in English and Japanese: the
// system's resource lookup takes the user's language, and the text comes in the ANSI code page.
// The interpreter's headers come first: they bring the system's socket headers in their order.
#include <ruby/encoding.h>

#include <windows.h>

#include "mx_messages.h"

namespace mx {

const char* message_text(int id) {
    static char text[1024];
    if (LoadStringA(GetModuleHandleA(nullptr), static_cast<UINT>(id), text, sizeof text) <= 0)
        text[0] = '\0';
    return text;
}

int message_encoding_index() { return rb_filesystem_encindex(); }

}  // namespace mx
