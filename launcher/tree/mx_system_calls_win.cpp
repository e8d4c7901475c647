// The Windows system-call table, filled with the system's functions.
#include "mx_system_calls_win.h"

namespace mx {

SystemCalls& system_calls() {
    static SystemCalls calls{::CreateFileW, ::WriteFile, ::CreateFileMappingW, ::MapViewOfFile};
    return calls;
}

}  // namespace mx
