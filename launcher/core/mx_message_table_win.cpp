// The message table as the executable's string resources, in English and Japanese: the
// system's resource lookup takes the user's language. The texts are taken wide and held in
// UTF-8, whatever the code page, as the table of other systems holds them.
// The interpreter's headers come first: they bring the system's socket headers in their order.
#include <ruby/encoding.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "mx_messages.h"
#include "mx_wide_path_win.h"

namespace mx {

const char* message_text(int id) {
    static char text[1024];
    text[0] = '\0';
    // With no buffer the system hands out the resource itself, which is not NUL-terminated.
    const wchar_t* resource = nullptr;
    const int length = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(id),
                                   reinterpret_cast<wchar_t*>(&resource), 0);
    if (length <= 0 || resource == nullptr) return text;
    std::string utf8 = utf8_of(std::wstring_view(resource, static_cast<size_t>(length)));
    // Cut to the buffer, never inside a character.
    size_t size = utf8.size() < sizeof text ? utf8.size() : sizeof text - 1;
    while (size > 0 && size < utf8.size() &&
           (static_cast<unsigned char>(utf8[size]) & 0xC0) == 0x80)
        --size;
    std::memcpy(text, utf8.data(), size);
    text[size] = '\0';
    return text;
}

int message_encoding_index() { return rb_utf8_encindex(); }

}  // namespace mx
