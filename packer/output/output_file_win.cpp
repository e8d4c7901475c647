// Writing the packed executable on Windows: a temporary file beside the output, held for
// deletion on close while it is written, kept and moved into place once it is complete. Paths
// are UTF-8, handed to the system's wide calls.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "mx_file_calls_win.h"
#include "mx_wide_path_win.h"
#include "output_file.h"
#include "pack_error.h"

namespace mxpack {

const char* const kCoreFileName = "mxcore.exe";

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    wchar_t text[256] = {};
    const DWORD error = GetLastError();
    if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, 256, nullptr) == 0)
        std::swprintf(text, 256, L"error %lu", error);
    std::string message = what + " '" + path + "': " + mx::utf8_of(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

// A new file beside `path`, made and opened for writing; INVALID_HANDLE_VALUE when none can be.
HANDLE create_beside(const std::wstring& path, std::wstring& temp) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[32];
        std::swprintf(suffix, 32, L".mxp%04lX%02X.tmp", GetCurrentProcessId() & 0xFFFF, attempt);
        temp = mx::long_path_form(path + suffix);
        HANDLE file =
            mx::windows_file_calls().CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

// Cancels or sets the deletion of the file when its last handle closes.
bool set_delete_on_close(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return mx::windows_file_calls().SetFileInformationByHandle(
               file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE file = CreateFileW(mx::wide_path(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    return identity(a, ia) && identity(b, ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

void write_executable(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::wstring target = mx::wide_path(path);
    if (target.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        throw PackError(system_error("cannot write", path));
    }
    std::wstring temp;
    HANDLE file = create_beside(target, temp);
    if (file == INVALID_HANDLE_VALUE) throw PackError(system_error("cannot write", path));
    // From here a kill cannot leave the temporary file behind.
    bool ok = set_delete_on_close(file, true);
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const size_t left = bytes.size() - done;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        ok = mx::windows_file_calls().WriteFile(file, bytes.data() + done, chunk, &written,
                                                nullptr) &&
             written > 0;
        done += written;
    }
    std::string failure;
    if (!ok) failure = system_error("cannot write", path);
    // Complete: kept, and moved over the output in one step.
    if (ok && !set_delete_on_close(file, false)) failure = system_error("cannot write", path);
    CloseHandle(file);
    if (failure.empty() &&
        !mx::windows_file_calls().MoveFileExW(temp.c_str(), target.c_str(),
                                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = system_error("cannot write", path);
    if (!failure.empty()) {
        DeleteFileW(temp.c_str());
        throw PackError(failure);
    }
}

}  // namespace mxpack
