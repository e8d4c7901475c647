// The launcher's process-wide state: one instance, used on the interpreter's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ruby.h>

#include "mx_archive.h"
#include "mx_archive_format.h"
#include "mx_memfile.h"
#include "mx_selfread.h"
#include "mx_tree.h"

namespace mx {

using MessageCallback = void (*)(const char* text);
using ErrorCallback = void (*)(VALUE exception);

// An extension module loaded from a memory file (or, where memory files are unavailable, and on
// Windows, from a temporary file): what the clean-up at exit needs to unload it and make its
// file go away.
struct LoadedModule {
    void* handle = nullptr;  // from the dynamic loader
    ModuleFile file;         // the file the loader opened
};

struct LauncherState {
    MessageCallback on_message = nullptr;
    ErrorCallback on_error = nullptr;
    ArchiveBuffer archive;  // the archive (uncompressed, read-only), owned
    ArchiveIndex index;
    // Chosen once, when the archive is indexed; the launcher's until then and after release.
    archive_format::Semantics semantics = archive_format::Semantics::launcher;
    ArchiveTree tree;                   // the index seen as a directory tree
    std::vector<LoadedModule> modules;  // in load order; unloaded last first at exit
    std::string phi_name;               // set once a "phi.so" module has been loaded
};

LauncherState& state();

// True for a general program's archive (the semantics chosen as it was indexed): its
// scripts run through the interpreter's own require and load, under their tree paths.
bool program_semantics();

// The name an archive file runs and is recorded under: its path in the tree for a general
// program, its entry name (a path relative to the tree's root) under the launcher's own
// semantics.
std::string script_file_name(std::string_view relative);

}  // namespace mx
