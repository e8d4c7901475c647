// Module files on Windows: a temporary file "ruby*.tmp" in the system's temporary directory,
// held open for deletion on close from the moment it exists. A loaded module's file cannot be
// deleted while it is mapped; the held handle makes the system delete it once the process no
// longer holds it, whether it ends normally or is killed.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mx_memfile.h"

namespace mx {

namespace {

// errno for a Windows error, as far as the reports need it.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EIO;
    }
}

// Writes every byte to the file at `path`. Returns 0 or the Windows error.
DWORD write_file(const char* path, const uint8_t* bytes, size_t size) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    while (size > 0 && error == 0) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0)
            error = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
        bytes += written;
        size -= written;
    }
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    return error;
}

}  // namespace

int make_module_file(const uint8_t* bytes, size_t size, ModuleFile& file) {
    return make_temp_module_file(nullptr, bytes, size, file);
}

int make_temp_module_file(const char* dir, const uint8_t* bytes, size_t size, ModuleFile& file) {
    file = ModuleFile{};
    char temp_dir[MAX_PATH] = {};
    if (dir && *dir) {
        std::snprintf(temp_dir, sizeof temp_dir, "%s", dir);
    } else {
        const DWORD length = GetTempPathA(sizeof temp_dir, temp_dir);
        if (length == 0 || length >= sizeof temp_dir) return ENAMETOOLONG;
    }
    std::snprintf(file.where, sizeof file.where, "%s", temp_dir);
    // Creates the file, empty, under a new unique name.
    if (GetTempFileNameA(temp_dir, "ruby", 0, file.temp_path) == 0) {
        file.temp_path[0] = '\0';
        return errno_of(GetLastError());
    }
    // Held for deletion at once, so nothing is left behind from here on, whatever happens.
    HANDLE keeper =
        CreateFileA(file.temp_path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD error = keeper == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error == 0) error = write_file(file.temp_path, bytes, size);
    if (error != 0) {
        if (keeper != INVALID_HANDLE_VALUE) CloseHandle(keeper);
        DeleteFileA(file.temp_path);
        file.temp_path[0] = '\0';
        return errno_of(error);
    }
    file.keeper = keeper;
    std::memcpy(file.load_path, file.temp_path, sizeof file.load_path);
    return 0;
}

// A mapped module's file cannot be deleted: the held handle deletes it when the process lets
// go of it.
void unlink_module_file(ModuleFile&) {}

// The file-name part of the full path, as the loader lists the module.
std::string module_file_name(const ModuleFile& file) {
    char full[MAX_PATH];
    char* name = nullptr;
    const DWORD length = GetFullPathNameA(file.load_path, sizeof full, full, &name);
    if (length == 0 || length >= sizeof full || name == nullptr) return std::string();
    return name;
}

// Closing the held handle deletes the file once nothing maps it; the deletion by name covers a
// file that the system kept for any other reason.
void discard_module_file(ModuleFile& file) {
    if (file.keeper != nullptr) {
        CloseHandle(static_cast<HANDLE>(file.keeper));
        file.keeper = nullptr;
    }
    if (file.temp_path[0] != '\0') {
        DeleteFileA(file.temp_path);
        file.temp_path[0] = '\0';
    }
}

}  // namespace mx
