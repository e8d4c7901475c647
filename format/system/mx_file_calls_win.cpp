// The Windows file-call table, filled with the system's functions.
#include "mx_file_calls_win.h"

namespace mx {

WindowsFileCalls& windows_file_calls() {
    static WindowsFileCalls calls{::CreateFileW,
                                  ::WriteFile,
                                  ::CreateFileMappingW,
                                  ::MapViewOfFile,
                                  ::SetFileInformationByHandle,
                                  ::MoveFileExW};
    return calls;
}

}  // namespace mx
