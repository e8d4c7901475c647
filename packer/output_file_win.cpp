// Writing the packed executable on Windows: a temporary file beside the output, held for
// deletion on close while it is written, kept and moved into place once it is complete.
#include <windows.h>

#include <cstdio>
#include <string>

#include "output_file.h"
#include "pack_error.h"

namespace mxpack {

const char* const kCoreFileName = "mxcore.exe";
const char* const kPathSeparators = "/\\";

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    char text[256] = {};
    const DWORD error = GetLastError();
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "error %lu", error);
    std::string message = what + " '" + path + "': " + text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

// The directory part of `path`, "." when it has none.
std::string directory_of(const std::string& path) {
    const size_t separator = path.find_last_of(kPathSeparators);
    return separator == std::string::npos ? "." : path.substr(0, separator + 1);
}

// Cancels or sets the deletion of the file when its last handle closes.
bool set_delete_on_close(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE file =
            CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    char temp[MAX_PATH];
    if (GetTempFileNameA(directory_of(path).c_str(), "mxp", 0, temp) == 0)
        throw PackError(system_error("cannot write", path));
    HANDLE file = CreateFileA(temp, GENERIC_WRITE | DELETE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const std::string failure = system_error("cannot write", path);
        DeleteFileA(temp);
        throw PackError(failure);
    }
    // From here a kill cannot leave the temporary file behind.
    bool ok = set_delete_on_close(file, true);
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const size_t left = bytes.size() - done;
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        ok = WriteFile(file, bytes.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    std::string failure;
    if (!ok) failure = system_error("cannot write", path);
    // Complete: kept, and moved over the output in one step.
    if (ok && !set_delete_on_close(file, false)) failure = system_error("cannot write", path);
    CloseHandle(file);
    if (failure.empty() &&
        !MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = system_error("cannot write", path);
    if (!failure.empty()) {
        DeleteFileA(temp);
        throw PackError(failure);
    }
}

}  // namespace mxpack
