// Text for the user on Windows: characters to a console, the console's code page elsewhere.
// The whole text in one call, never a byte at a time, so a multibyte character is never split.
#include "mx_console.h"

#include <windows.h>

#include <io.h>

#include <string>

#include "mx_wide_path_win.h"

namespace mx {

namespace {

void write_all(HANDLE handle, const char* bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) return;
        bytes += written;
        size -= written;
    }
}

void write_console(HANDLE handle, const std::wstring& text) {
    const wchar_t* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        // Consoles take a limited amount per call.
        const DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteConsoleW(handle, at, chunk, &written, nullptr) || written == 0) return;
        at += written;
        left -= written;
    }
}

// `wide` in code page `code_page`, or "" when it cannot be converted.
std::string in_code_page(const std::wstring& wide, UINT code_page) {
    const int length = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                        length, nullptr, nullptr);
    return bytes;
}

}  // namespace

void write_console_text(std::FILE* stream, std::string_view text) {
    std::fflush(stream);
    if (text.empty()) return;
    const intptr_t os_handle = _get_osfhandle(_fileno(stream));
    if (os_handle == -1 || os_handle == -2) return;  // no stream, or none attached
    HANDLE handle = reinterpret_cast<HANDLE>(os_handle);
    const std::wstring wide = wide_of(text);  // "" when the text is not UTF-8
    DWORD mode = 0;
    if (!wide.empty() && GetConsoleMode(handle, &mode)) {
        write_console(handle, wide);
        return;
    }
    std::string bytes;
    if (!wide.empty()) {
        UINT code_page = GetConsoleOutputCP();
        if (code_page == 0) code_page = GetACP();
        if (code_page != CP_UTF8) bytes = in_code_page(wide, code_page);
    }
    if (bytes.empty())
        write_all(handle, text.data(), text.size());
    else
        write_all(handle, bytes.data(), bytes.size());
}

}  // namespace mx
