// The shared libraries that packed extension modules need beyond glibc, apart from any I/O:
// the loader's search for each DT_NEEDED name (RPATH, LD_LIBRARY_PATH, RUNPATH, the ld.so
// cache, the default directories), followed through the libraries' own needs, and the order
// that loads every library after those it needs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mxpack {

// True for the parts of glibc (libc.so.6, libm.so.6, the loader, libpthread, libdl, librt,
// libresolv, libutil, the NSS modules...), which every target has and which are never packed.
bool is_system_library(std::string_view name);

// True for names the launcher answers itself: the interpreter library (libruby*.so*, which it
// takes out of a module's needs) and "phi.so", bound to the phi module packed as a module.
bool is_launcher_library(std::string_view name);

// The x86-64 entries of an ld.so cache file ("glibc-ld.so.cache1.1", alone or after the old
// format's table): soname to path, an entry without hardware capabilities before the others.
// Throws PackError for bytes that are no such cache or whose tables run outside them.
std::map<std::string, std::string> parse_ld_cache(const std::vector<uint8_t>& bytes);

// Where the loader of the build machine looks, besides the objects' own RPATH and RUNPATH.
struct LibrarySearch {
    std::vector<std::string> library_path;  // LD_LIBRARY_PATH, in order
    std::map<std::string, std::string> cache;
    std::vector<std::string> default_dirs;
};

// The machine's files as the search sees them. `read` gives the bytes of the regular file at
// a path, or nothing when there is none; `real_path` its canonical path (the identity of a
// library and what $ORIGIN is taken from).
struct LibraryFiles {
    virtual ~LibraryFiles() = default;
    virtual std::optional<std::vector<uint8_t>> read(const std::string& path) const = 0;
    virtual std::string real_path(const std::string& path) const = 0;
};

struct ModuleToScan {
    std::string name;  // its entry name
    std::string path;  // the file it comes from
};

struct NativeLibrary {
    std::string soname;                  // its DT_SONAME, the name modules and libraries need
    std::string path;                    // the real path of the file found
    std::vector<std::string> needed_by;  // entry names of the modules that need it, directly
                                         // or through other libraries, in the order met
};

// The libraries that `modules` need, each once, every library after the libraries it needs.
// Names in `provided` (what the launcher core itself needs, loaded before any module) are
// taken as there. Modules that are no ELF64 object (Windows images) need none. Throws PackError
// naming the library and the module (and the library in between) for a name that no search finds,
// and for a library without the soname it is needed by, which the launcher could not bind from
// memory.
std::vector<NativeLibrary> resolve_native_libraries(const std::vector<ModuleToScan>& modules,
                                                    const LibrarySearch& search,
                                                    const LibraryFiles& files,
                                                    const std::vector<std::string>& provided = {});

// For each library entry of `entries` (name, kind, bytes), the entry names of the modules that
// need it, directly or through other library entries: what a listing shows beside it.
struct ListedEntry {
    std::string name;
    uint8_t kind = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};
std::map<std::string, std::vector<std::string>> library_users(
    const std::vector<ListedEntry>& entries);

}  // namespace mxpack
