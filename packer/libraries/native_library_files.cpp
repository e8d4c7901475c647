// The libraries that packed modules need, looked for on this machine's disk.
#include "native_library_files.h"

#include <cstdlib>
#include <filesystem>

#include "mx_archive_format.h"
#include "mx_elf_dynamic.h"
#include "mx_file.h"
#include "native_libraries.h"
#include "pack_error.h"

namespace mxpack {

namespace {

class DiskFiles : public LibraryFiles {
  public:
    std::optional<std::vector<uint8_t>> read(const std::string& path) const override {
        std::vector<uint8_t> bytes;
        // Any failure counts as no file, so the search moves on to its next candidate; only
        // scan_module turns it into an error.
        if (mx::read_whole_file(path.c_str(), bytes) != 0) return std::nullopt;
        return bytes;
    }

    std::string real_path(const std::string& path) const override {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(path, error);
        // A path that cannot be resolved is returned as given, so callers always have a name to
        // show and to take a directory from.
        return error ? path : real.generic_string();
    }
};

LibrarySearch machine_search() {
    LibrarySearch search;
    if (const char* list = std::getenv("LD_LIBRARY_PATH")) {
        std::string dirs = list;
        size_t start = 0;
        while (start <= dirs.size()) {
            // Items of LD_LIBRARY_PATH may be separated by a colon or a semicolon, unlike RPATH
            // and RUNPATH, which split_path_list cuts at colons only. Empty items are dropped.
            size_t end = dirs.find_first_of(":;", start);
            if (end == std::string::npos) end = dirs.size();
            if (end > start) search.library_path.push_back(dirs.substr(start, end - start));
            start = end + 1;
        }
    }
    // A cache the loader cannot read is one it does without; so does the search.
    std::vector<uint8_t> cache;
    if (mx::read_whole_file("/etc/ld.so.cache", cache) == 0) {
        try {
            // If parsing throws, the assignment does not happen and the cache stays empty, leaving
            // the other directories to be searched.
            search.cache = parse_ld_cache(cache);
        } catch (const PackError&) {
        }
    }
    // Tried in this order, after everything else.
    search.default_dirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                           "/usr/lib"};
    return search;
}

}  // namespace

// Copies the modules' names and paths out of the plan first, so the entries added at the end do
// not disturb the walk over it.
void add_native_libraries(EntryPlan& plan, const std::vector<uint8_t>& core) {
    std::vector<ModuleToScan> modules;
    for (const PlannedEntry& entry : plan.entries())
        if (entry.kind == mx::kEntryModule) modules.push_back({entry.name, entry.source});
    // Without modules nothing is searched, and the loader's cache is not read.
    if (modules.empty()) return;
    mx::elf64::DynamicInfo core_info;
    mx::elf64::read_dynamic_info(core.data(), core.size(), core_info);  // none for a PE core
    // The temporaries for the search and the files live until this full expression ends, which
    // covers the references the resolver keeps to them.
    const std::vector<NativeLibrary> libraries =
        resolve_native_libraries(modules, machine_search(), DiskFiles(), core_info.needed);
    // Adding in list order keeps each library behind those it needs. The origin text reads "needed
    // by a.so, b.so".
    for (const NativeLibrary& library : libraries) {
        std::string users;
        for (const std::string& user : library.needed_by)
            users += (users.empty() ? "" : ", ") + user;
        plan.add({library.soname, mx::kEntryLibrary, library.path, "needed by " + users});
    }
}

}  // namespace mxpack
