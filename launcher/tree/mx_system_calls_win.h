// The Windows calls of the launcher that can fail in ways worth testing, as one table: making
// the temporary file that holds a module image or a tree file's bytes, writing it, opening it
// again, and mapping a view of the running image. The system's own functions; tests replace
// entries to inject faults for a whole run in a test build's core (tests/fixtures/faults).
#pragma once

#include <windows.h>

namespace mx {

struct SystemCalls {
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::WriteFile) WriteFile;
    decltype(&::CreateFileMappingW) CreateFileMappingW;
    decltype(&::MapViewOfFile) MapViewOfFile;
};

// The table in use.
SystemCalls& system_calls();

}  // namespace mx
