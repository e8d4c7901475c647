// Module files on Windows: a temporary file "ruby*.tmp", held open for deletion on close from
// the moment it exists. A loaded module's file cannot be deleted while it is mapped; the held
// handle makes the system delete it once the process no longer holds it, whether it ends
// normally or is killed. The folder is the first candidate that takes the file: a folder named
// in TMP or TEMP may be missing, read-only or no folder at all.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "mx_file_calls_win.h"
#include "mx_memfile.h"
#include "mx_wide_path_win.h"

namespace mx {

namespace {

// errno for a Windows error, as far as the reports need it; 0 when there is no close one.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
            return EINVAL;
        default:
            return 0;
    }
}

// The reason for `error` in words: the C library's text where there is a close errno, so it
// reads as on other systems, else the system's own message.
std::string reason_of(DWORD error) {
    const int number = errno_of(error);
    if (number != 0) return std::strerror(number);
    std::string reason = system_message(error);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    if (reason.empty()) reason = "Windows error " + std::to_string(error);
    return reason;
}

// Copies `text` into `buffer`, cut if need be, never inside a UTF-8 character.
template <size_t N>
void copy_text(char (&buffer)[N], const std::string& text) {
    size_t length = text.size() < N ? text.size() : N - 1;
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// A file name that no other file of the folder is likely to have.
std::wstring unique_name() {
    static unsigned counter = 0;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint32_t mix = static_cast<uint32_t>(now.QuadPart) * 2654435761u ^ GetCurrentProcessId() ^
                   ++counter * 40503u;
    wchar_t name[32];
    std::swprintf(name, 32, L"ruby%08X.tmp", mix);
    return name;
}

// Writes every byte to the file at `path`. Returns 0 or the Windows error.
DWORD write_file(const std::wstring& path, const uint8_t* bytes, size_t size) {
    HANDLE file = windows_file_calls().CreateFileW(
        path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    while (size > 0 && error == 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!windows_file_calls().WriteFile(file, bytes, chunk, &written, nullptr) || written == 0)
            error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        bytes += written;
        size -= written;
    }
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    return error;
}

// Makes the module file in `folder`. Returns 0 with the file held in `file`, or the Windows
// error with nothing left behind.
DWORD make_in(const std::wstring& folder, const uint8_t* bytes, size_t size, ModuleFile& file) {
    std::wstring base = folder;
    if (base.empty()) return ERROR_PATH_NOT_FOUND;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring path = long_path_form(base + unique_name());
        // Created new and held for deletion at once, so nothing is left behind from here on,
        // whatever happens.
        HANDLE keeper = windows_file_calls().CreateFileW(
            path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (keeper == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return error;
        }
        const std::string utf8 = utf8_of(path);
        DWORD error = utf8.size() < sizeof file.temp_path ? 0 : ERROR_FILENAME_EXCED_RANGE;
        if (error == 0) error = write_file(path, bytes, size);
        if (error != 0) {
            CloseHandle(keeper);
            DeleteFileW(path.c_str());
            return error;
        }
        file.keeper = keeper;
        std::memcpy(file.temp_path, utf8.c_str(), utf8.size() + 1);
        std::memcpy(file.load_path, utf8.c_str(), utf8.size() + 1);
        return 0;
    }
    return ERROR_FILE_EXISTS;
}

// The value of an environment variable, "" when it is not set.
std::wstring environment(const wchar_t* name) {
    std::wstring value(MAX_PATH, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length >= value.size()) {
        value.resize(length);
        length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    }
    if (length == 0 || length >= value.size()) return std::wstring();
    value.resize(length);
    return value;
}

// The system's temporary folder: TMP, else TEMP, else the user's profile folder.
std::wstring system_temp_folder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length >= folder.size()) {
        folder.resize(length + 1);
        length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    }
    if (length == 0 || length >= folder.size()) return std::wstring();
    folder.resize(length);
    return folder;
}

// The user's local application data folder's "Temp", made when it is missing as the system
// makes it for a new profile. Asked of the shell only here, when every other folder failed.
std::wstring local_temp_folder() {
    using KnownFolderPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
    static const GUID kLocalAppData = {
        0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
    std::wstring folder;
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    auto known_folder_path = shell ? reinterpret_cast<KnownFolderPath>(reinterpret_cast<void*>(
                                         GetProcAddress(shell, "SHGetKnownFolderPath")))
                                   : nullptr;
    PWSTR path = nullptr;
    if (known_folder_path && known_folder_path(kLocalAppData, 0, nullptr, &path) == S_OK)
        folder = path;
    // The shell allocates the answer with the COM allocator, which ole32 frees.
    if (path != nullptr) {
        using TaskMemFree = void(WINAPI*)(void*);
        HMODULE ole = LoadLibraryW(L"ole32.dll");
        auto task_mem_free = ole ? reinterpret_cast<TaskMemFree>(reinterpret_cast<void*>(
                                       GetProcAddress(ole, "CoTaskMemFree")))
                                 : nullptr;
        if (task_mem_free) task_mem_free(path);
    }
    if (folder.empty()) folder = environment(L"LOCALAPPDATA");
    if (folder.empty()) return folder;
    folder += L"\\Temp\\";
    CreateDirectoryW(long_path_form(folder).c_str(), nullptr);
    return folder;
}

// Two names of one folder: compared by full path, without letter case or a final separator.
bool same_folder(const std::wstring& a, const std::wstring& b) {
    auto normal = [](const std::wstring& path) {
        std::wstring full = long_path_form(path);
        while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
        return full;
    };
    const std::wstring na = normal(a), nb = normal(b);
    return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

int make_module_file(const uint8_t* bytes, size_t size, ModuleFile& file) {
    return make_temp_module_file(nullptr, bytes, size, file);
}

// The file is made from an edited copy: the system gives no cheaper way to a temporary file.
int make_edited_module_file(const uint8_t* bytes, size_t size, bool (*edit)(uint8_t*, size_t),
                            ModuleFile& file, const std::vector<LentSpan>*) {
    std::vector<uint8_t> copy(bytes, bytes + size);
    if (!edit(copy.data(), copy.size())) return kEditRefused;
    return make_module_file(copy.data(), copy.size(), file);
}

// Every byte is written here, so nothing is ever left out.
int fill_left_out(ModuleFile&, const uint8_t*, const LentSpan&) { return 0; }

int make_temp_module_file(const char* dir, const uint8_t* bytes, size_t size, ModuleFile& file) {
    file = ModuleFile{};
    std::vector<std::wstring> tried;
    std::string reasons;
    DWORD first_error = 0;
    // The candidates in order; the shell is asked for the last one only when it is reached.
    const int candidates = dir && *dir ? 1 : 4;
    for (int i = 0; i < candidates; ++i) {
        std::wstring folder;
        if (dir && *dir) {
            folder = wide_of(dir);
        } else {
            switch (i) {
                case 0:
                    folder = system_temp_folder();
                    break;
                case 1:
                    folder = environment(L"TMP");
                    break;
                case 2:
                    folder = environment(L"TEMP");
                    break;
                default:
                    folder = local_temp_folder();
                    break;
            }
        }
        if (folder.empty()) continue;
        bool seen = false;
        for (const std::wstring& other : tried) seen = seen || same_folder(folder, other);
        if (seen) continue;
        tried.push_back(folder);
        const DWORD error = make_in(folder, bytes, size, file);
        const std::string name = utf8_of(folder);
        if (error == 0) {
            copy_text(file.where, name);
            return 0;
        }
        if (first_error == 0) {
            first_error = error;
            copy_text(file.where, name);
        }
        if (!reasons.empty()) reasons += "; ";
        reasons += reason_of(error) + " -- " + name;
    }
    if (tried.empty()) {
        first_error = ERROR_PATH_NOT_FOUND;
        reasons = reason_of(first_error) + " -- no temporary folder (TMP, TEMP)";
    }
    copy_text(file.reason, reasons);
    const int number = errno_of(first_error);
    return number != 0 ? number : EIO;
}

// A mapped module's file cannot be deleted: the held handle deletes it when the process lets
// go of it.
void unlink_module_file(ModuleFile&) {}

// The file-name part of the path, as the loader lists the module.
std::string module_file_name(const ModuleFile& file) {
    const std::string path = file.load_path;
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Closing the held handle deletes the file once nothing maps it; the deletion by name covers a
// file that the system kept for any other reason.
void discard_module_file(ModuleFile& file) {
    if (file.keeper != nullptr) {
        CloseHandle(static_cast<HANDLE>(file.keeper));
        file.keeper = nullptr;
    }
    if (file.temp_path[0] != '\0') {
        DeleteFileW(wide_path(file.temp_path).c_str());
        file.temp_path[0] = '\0';
    }
}

}  // namespace mx
