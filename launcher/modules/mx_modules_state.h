// The modules' state: what is loaded and must be unloaded at exit, and what rewriting and the
// packed libraries' loading remember. Reached by the launcher's require on the interpreter's
// thread, and by the tree's module-loading door (a dlopen of a tree path, which any thread may
// make, a module's constructor included): each load and the clean-up hold the modules' lock
// (ModulesLock) while they read or change it. It is never held across an interpreter call that
// can raise: a failure is turned into text under it and raised after. The loader's records
// (its text for the last failure, Windows' list of modules mapped from memory) stay in each
// system's mx_dynload file, and every load changes them under this lock too (but the Windows
// loading door's own look-up of an Init_ function, made on the interpreter's thread, the only
// one that loads modules there).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "mx_memfile.h"

namespace mx {

// An extension module or a packed library loaded from a memory file (or, where memory files
// are unavailable, and on Windows, from a temporary file): what the clean-up at exit needs to
// unload it and make its file go away.
struct LoadedModule {
    void* handle = nullptr;  // from the dynamic loader
    ModuleFile file;         // the file the loader opened
};

// The length of a failure's text, as the launcher's messages have it.
inline constexpr size_t kFailureTextSize = 1024;

// Holds the modules' lock while it lives. Recursive: a module being loaded under it may load
// another (a constructor's dlopen of a tree module). On POSIX it is also taken across every
// fork, so a child never finds it held by a thread it does not have; it is taken before the
// tree's locks, never after.
class ModulesLock {
  public:
    ModulesLock();
    ~ModulesLock();
    ModulesLock(const ModulesLock&) = delete;
    ModulesLock& operator=(const ModulesLock&) = delete;
};

struct ModulesState {
    std::vector<LoadedModule> modules;    // in load order; unloaded last first at exit
    std::string phi_name;                 // set once a "phi.so" module has been loaded
    std::vector<LoadedModule> libraries;  // packed libraries, in load order
    std::set<std::string> taken;          // sonames loaded, or being loaded while their needs load
    char library_failure[kFailureTextSize] = {};  // "SONAME: reason" of the last failure
};

ModulesState& modules_state();

}  // namespace mx
