// File identities on Windows: the volume's serial number and the file's index on it.
#include <windows.h>

#include "file_identity.h"

namespace tq::dbm {

namespace {

bool identify_handle(HANDLE file, FileIdentity& out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    out = FileIdentity{info.dwVolumeSerialNumber,
                       uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
    return true;
}

}  // namespace

// Only the owner's write bit means anything here: without it the file is read-only.
bool create_empty(const char* name, int mode, FileIdentity& out) {
    const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    HANDLE file =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = identify_handle(file, out);
    CloseHandle(file);
    return known;
}

bool identify(const char* name, FileIdentity& out) {
    HANDLE file = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = identify_handle(file, out);
    CloseHandle(file);
    return known;
}

void remove_file(const char* name) { DeleteFileA(name); }

}  // namespace tq::dbm
