// The system calls by which the packed executable is written on Windows, as one table: the
// system's own, which a test build's packer replaces to take a service away (room on the disk,
// moving the file into place) and show what the output becomes (tests/fixtures/faults).
#pragma once

#include <windows.h>

namespace mxpack {

struct OutputCalls {
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::WriteFile) WriteFile;
    decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
    decltype(&::MoveFileExW) MoveFileExW;
};

// The table in use.
OutputCalls& output_calls();

}  // namespace mxpack
