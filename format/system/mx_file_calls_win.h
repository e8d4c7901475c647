// The Windows file calls that can fail in ways worth testing, as one table that the launcher and
// the packer call through: making a file (a module image's or a tree file's temporary file, the
// packed output's), writing it, mapping a view of the running image, holding a file for deletion
// while it is written and moving it into place. The system's own functions; a test build's
// launcher core or packer replaces an entry before it starts, to take a service away for a whole
// run (tests/fixtures/faults).
#pragma once

#include <windows.h>

namespace mx {

struct WindowsFileCalls {
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::WriteFile) WriteFile;
    decltype(&::CreateFileMappingW) CreateFileMappingW;
    decltype(&::MapViewOfFile) MapViewOfFile;
    decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
    decltype(&::MoveFileExW) MoveFileExW;
};

// The table in use.
WindowsFileCalls& windows_file_calls();

}  // namespace mx
