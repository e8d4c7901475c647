// The modules' lock on Windows: a critical section, which its owner may enter again.
#include <windows.h>

#include "mx_modules_state.h"

namespace mx {

namespace {

CRITICAL_SECTION& modules_lock() {
    static CRITICAL_SECTION* section = [] {
        auto* made = new CRITICAL_SECTION;
        InitializeCriticalSection(made);
        return made;
    }();
    return *section;
}

}  // namespace

ModulesLock::ModulesLock() { EnterCriticalSection(&modules_lock()); }

ModulesLock::~ModulesLock() { LeaveCriticalSection(&modules_lock()); }

}  // namespace mx
