// The libraries packed modules need: the build machine's loader search, followed through the
// libraries' own needs, and the ld.so cache it consults.
#include "native_libraries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <set>

#include "mx_archive_format.h"
#include "mx_bytes.h"
#include "mx_elf_dynamic.h"
#include "pack_error.h"

namespace mxpack {

namespace {

using mx::bounded::fits;
using mx::bounded::read_le;

// What glibc installs as shared objects: every target has them, in the version it runs with.
constexpr std::array<std::string_view, 22> kSystemLibraries = {
    "ld-linux-x86-64.so.2", "ld-linux.so.2",     "libBrokenLocale.so.1",
    "libanl.so.1",          "libc.so.6",         "libc_malloc_debug.so.0",
    "libdl.so.2",           "libm.so.6",         "libmemusage.so",
    "libmvec.so.1",         "libnsl.so.1",       "libnss_compat.so.2",
    "libnss_dns.so.2",      "libnss_files.so.2", "libnss_hesiod.so.2",
    "libpcprofile.so",      "libpthread.so.0",   "libresolv.so.2",
    "librt.so.1",           "libthread_db.so.1", "libutil.so.1",
    "linux-vdso.so.1",
};

// The result is a view into `name`, valid only as long as the characters behind it.
std::string_view base_name(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A path without a slash gives ".", and a file directly under the root gives "/" where cutting at
// the slash would leave an empty string.
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty items are dropped: "/a::/b" gives "/a" and "/b". A list that ends in a colon gets one more
// round, with `start` equal to the size, which adds nothing.
std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> dirs;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) dirs.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

// $ORIGIN (the object's directory), $LIB and $PLATFORM as this machine's loader expands them,
// in either spelling ($NAME or ${NAME}).
std::string expand_tokens(const std::string& dir, const std::string& origin) {
    // ORIGIN has no fixed value: its replacement comes from the `origin` argument, since it
    // differs from object to object.
    static const std::pair<std::string_view, std::string_view> kTokens[] = {
        {"ORIGIN", ""}, {"LIB", "lib/x86_64-linux-gnu"}, {"PLATFORM", "x86_64"}};
    std::string out;
    for (size_t i = 0; i < dir.size();) {
        bool replaced = false;
        if (dir[i] == '$') {
            for (const auto& [token, value] : kTokens) {
                const std::string plain = std::string(token);
                const std::string braced = "{" + plain + "}";
                const std::string_view rest = std::string_view(dir).substr(i + 1);
                size_t length = 0;
                // `length` counts what follows the dollar sign. "$ORIGIN/../lib" gives 6 and
                // "${LIB}" gives 5, so `i` moves on by 7 and 6. The unbraced form must end at a
                // word boundary: "$LIBX" is no token and is copied unchanged.
                if (rest.starts_with(braced)) {
                    length = braced.size();
                } else if (rest.starts_with(plain) &&
                           (rest.size() == plain.size() ||
                            !(std::isalnum(static_cast<unsigned char>(rest[plain.size()])) ||
                              rest[plain.size()] == '_'))) {
                    length = plain.size();
                }
                if (length == 0) continue;
                out += token == "ORIGIN" ? origin : std::string(value);
                i += 1 + length;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += dir[i++];
    }
    return out;
}

// An object whose needs are being followed: its search paths, and the objects that needed it,
// whose RPATH the loader searches too.
struct Needer {
    std::string label;  // its entry name (a module) or soname (a library)
    std::string path;   // its real path
    std::string origin;
    mx::elf64::DynamicInfo info;
    // Links a library to the object that needed it, up to the module, whose link is null. It
    // points into the stack frames of scan_module and follow, so it holds only while that chain is
    // being followed.
    const Needer* loader = nullptr;
};

// Follows needs depth first, from each module down. Its maps last across modules, so a library
// found for one module is reused for later ones by name and not searched for again, even if their
// own search paths differ.
class Resolver {
  public:
    // `search` and `files` are kept by reference and must outlive the resolver; `provided` is
    // copied into a set.
    Resolver(const LibrarySearch& search, const LibraryFiles& files,
             const std::vector<std::string>& provided)
        : search_(search), files_(files), provided_(provided.begin(), provided.end()) {}

    void scan_module(const ModuleToScan& module) {
        const std::optional<std::vector<uint8_t>> bytes = files_.read(module.path);
        if (!bytes) throw PackError("cannot read '" + module.path + "'");
        const std::string real = files_.real_path(module.path);
        // The label is the module's own name, by which needed_by recognises a direct need. The
        // origin comes from the real path, so a symlinked module expands $ORIGIN to the directory
        // of its target.
        Needer needer{module.name, real, directory_of(real), {}, nullptr};
        if (mx::elf64::read_dynamic_info(bytes->data(), bytes->size(), needer.info) != nullptr)
            return;  // no ELF64 object: it is loaded by other rules (a Windows image)
        follow(needer, module.name);
    }

    // Moves the list out while index_ still refers to places in it, so this must be the last call.
    std::vector<NativeLibrary> take() { return std::move(ordered_); }

  private:
    // Places each library after the recursion into its needs. If a module needs A and A needs B, B
    // is placed first and A second, so loading in list order finds every need already there,
    // except within a loop of needs.
    void follow(const Needer& needer, const std::string& module) {
        for (const std::string& name : needer.info.needed) {
            if (is_system_library(name) || is_launcher_library(name) || provided_.count(name))
                continue;
            if (const auto known = index_.find(name); known != index_.end()) {
                mark_user(name, module);
                continue;
            }
            Needer library = find(needer, name, module);
            // Must come before the recursion. If A needs B and B needs A, the second meeting with
            // A finds it known, and B is placed before A.
            index_[name] = SIZE_MAX;  // being followed: a loop of needs ends here
            users_[name].push_back(module);
            follow(library, module);
            index_[name] = ordered_.size();
            // Copies the users known so far; modules scanned later are added to the placed entry
            // by mark_user.
            ordered_.push_back({name, library.path, users_[name]});
        }
    }

    // Adds `module` to the users of library `name` and of every library it needs.
    void mark_user(const std::string& name, const std::string& module) {
        std::vector<std::string>& users = users_[name];
        // Also what ends the recursion when libraries need each other, because the module is
        // entered before the needs are visited.
        if (std::find(users.begin(), users.end(), module) != users.end()) return;
        users.push_back(module);
        // A library still being followed has no place in ordered_ yet; follow copies its users
        // when it places it.
        if (const auto at = index_.find(name); at != index_.end() && at->second != SIZE_MAX)
            ordered_[at->second].needed_by = users;
        // The needs are unfiltered, so names such as libc.so.6 get a users_ entry too, but without
        // an index_ entry they never reach the result. The recursion may insert into both maps
        // while references into them are held, which std::map allows.
        for (const std::string& need : needs_[name]) mark_user(need, module);
    }

    // The library the loader would map for `name` needed by `needer`, as a needer itself.
    Needer find(const Needer& needer, const std::string& name, const std::string& module) {
        std::vector<std::string> candidates;
        // A name with a slash is a path in itself, and no directory is searched for it.
        if (name.find('/') != std::string::npos) {
            candidates.push_back(name);
        } else {
            auto add_dirs = [&](const std::string& list, const std::string& origin) {
                for (const std::string& dir : split_path_list(list))
                    candidates.push_back(expand_tokens(dir, origin) + "/" + name);
            };
            // A RUNPATH on the needing object turns off RPATH for the whole chain. Otherwise the
            // object's own RPATH comes first, then those of the objects that led to it; one that
            // has a RUNPATH itself is skipped. Each list is expanded with the origin of the object
            // it belongs to.
            if (!needer.info.has_runpath) {
                for (const Needer* at = &needer; at != nullptr; at = at->loader)
                    if (at->info.has_rpath && !at->info.has_runpath)
                        add_dirs(at->info.rpath, at->origin);
            }
            for (const std::string& dir : search_.library_path)
                candidates.push_back(dir + "/" + name);
            // RUNPATH comes after LD_LIBRARY_PATH and, unlike RPATH, serves only the object that
            // carries it, not the libraries further down.
            if (needer.info.has_runpath) add_dirs(needer.info.runpath, needer.origin);
            if (const auto cached = search_.cache.find(name); cached != search_.cache.end())
                candidates.push_back(cached->second);
            for (const std::string& dir : search_.default_dirs)
                candidates.push_back(dir + "/" + name);
        }
        for (const std::string& path : candidates) {
            const std::optional<std::vector<uint8_t>> bytes = files_.read(path);
            if (!bytes) continue;
            Needer library{name, "", "", {}, &needer};
            // The loader passes over files of another kind or machine and searches on.
            if (mx::elf64::read_dynamic_info(bytes->data(), bytes->size(), library.info) !=
                    nullptr ||
                library.info.machine != mx::elf64::kMachineX86_64)
                continue;
            const std::string real = files_.real_path(path);
            // A wrong soname stops the pack and does not move the search on: this is the file the
            // loader would take, so a later candidate would be a different library from the one
            // used on this machine.
            if (library.info.soname != name)
                throw PackError("library '" + real + "', " + needed_by(needer, module) + ", has " +
                                (library.info.soname.empty()
                                     ? std::string("no soname")
                                     : "the soname '" + library.info.soname + "'") +
                                ": packed libraries are bound by their soname, so it must be '" +
                                name + "' (link it with -Wl,-soname," + name + ")");
            library.path = real;
            library.origin = directory_of(real);
            // Kept for mark_user, which passes later modules on to these needs without reading the
            // file again.
            needs_[name] = library.info.needed;
            return library;
        }
        throw PackError("library '" + name + "', " + needed_by(needer, module) +
                        ", was not found where the loader looks (RPATH, LD_LIBRARY_PATH, "
                        "RUNPATH, the ld.so cache, the system's library directories): install "
                        "it, or name its directory in LD_LIBRARY_PATH when packing");
    }

    // Names the library in between only when there is one: "needed by 'libA.so' for 'm.so'", or
    // just "needed by 'm.so'" for a direct need.
    static std::string needed_by(const Needer& needer, const std::string& module) {
        if (needer.label == module) return "needed by '" + module + "'";
        return "needed by '" + needer.label + "' for '" + module + "'";
    }

    const LibrarySearch& search_;
    const LibraryFiles& files_;
    const std::set<std::string> provided_;
    std::vector<NativeLibrary> ordered_;
    std::map<std::string, size_t> index_;  // soname to its place in ordered_
    std::map<std::string, std::vector<std::string>> users_;
    std::map<std::string, std::vector<std::string>> needs_;
};

}  // namespace

// Compares the last path component, so "/lib/libc.so.6" counts as well as "libc.so.6". The match
// is exact, version suffix included.
bool is_system_library(std::string_view name) {
    const std::string_view base = base_name(name);
    return std::find(kSystemLibraries.begin(), kSystemLibraries.end(), base) !=
           kSystemLibraries.end();
}

bool is_launcher_library(std::string_view name) {
    return name == "phi.so" || mx::elf64::names_interpreter_library(name);
}

// Finds the new format's header, checks that the entry table fits, then sorts the x86-64 entries
// into two maps that are joined at the end.
std::map<std::string, std::string> parse_ld_cache(const std::vector<uint8_t>& bytes) {
    static constexpr std::string_view kOldMagic = "ld.so-1.7.0";
    static constexpr std::string_view kNewMagic = "glibc-ld.so.cache1.1";
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    auto starts_with = [&](uint64_t at, std::string_view magic) {
        return fits(at, magic.size(), size) &&
               std::memcmp(data + at, magic.data(), magic.size()) == 0;
    };
    uint64_t start = 0;
    if (starts_with(0, kOldMagic)) {
        uint32_t old_count = 0;
        if (!read_le(data, size, 12, old_count)) throw PackError("the ld.so cache is cut short");
        // The old table is a 16-byte header and 12 bytes per entry, and the new header starts at
        // the next multiple of 8: 3 entries end at 52, so `start` is 56. The sum is taken in 64
        // bits, where no 32-bit count can overflow it.
        start = (16 + uint64_t{old_count} * 12 + 7) & ~uint64_t{7};
    }
    if (!starts_with(start, kNewMagic)) throw PackError("the ld.so cache has an unknown format");
    uint32_t count = 0;
    if (!read_le(data, size, start + 20, count)) throw PackError("the ld.so cache is cut short");
    constexpr uint64_t kHeader = 48, kEntry = 24;
    // Checked once for the whole table, which is why the loop below can ignore the results of
    // read_le.
    if (!fits(start + kHeader, uint64_t{count} * kEntry, size))
        throw PackError("the ld.so cache's entries run past its end");
    // Strings are offsets from the new format's header, each ending in a NUL inside the file.
    auto string_at = [&](uint32_t offset) {
        const uint64_t at = start + offset;
        if (at >= size) throw PackError("an ld.so cache name lies outside the cache");
        const void* nul = std::memchr(data + at, 0, size - at);
        if (nul == nullptr) throw PackError("an ld.so cache name runs past the cache's end");
        return std::string(reinterpret_cast<const char*>(data + at), static_cast<const char*>(nul));
    };
    constexpr int32_t kElfLibc6X86_64 = 0x0303;
    // emplace keeps the first path met for a name, so the order of the cache decides between
    // duplicates within each map.
    std::map<std::string, std::string> plain, with_hwcaps;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = start + kHeader + i * kEntry;
        int32_t flags = 0;
        uint32_t key = 0, value = 0;
        uint64_t hwcap = 0;
        read_le(data, size, at, flags);
        read_le(data, size, at + 4, key);
        read_le(data, size, at + 8, value);
        read_le(data, size, at + 16, hwcap);
        // Skipped before its strings are read, so a bad offset in an entry of another kind does
        // not make the cache fail.
        if (flags != kElfLibc6X86_64) continue;
        (hwcap == 0 ? plain : with_hwcaps).emplace(string_at(key), string_at(value));
    }
    // merge moves over only the names that `plain` lacks: a path with hardware capabilities is
    // used when there is no plain one.
    plain.merge(with_hwcaps);
    return plain;
}

// The order of `modules` matters: it decides the order of the libraries and of their users, and
// whose search paths find a shared library first.
std::vector<NativeLibrary> resolve_native_libraries(const std::vector<ModuleToScan>& modules,
                                                    const LibrarySearch& search,
                                                    const LibraryFiles& files,
                                                    const std::vector<std::string>& provided) {
    Resolver resolver(search, files, provided);
    for (const ModuleToScan& module : modules) resolver.scan_module(module);
    return resolver.take();
}

std::map<std::string, std::vector<std::string>> library_users(
    const std::vector<ListedEntry>& entries) {
    std::map<std::string, std::vector<std::string>> needs;  // library entry name: its needs
    for (const ListedEntry& entry : entries) {
        if (entry.kind != mx::kEntryLibrary) continue;
        mx::elf64::DynamicInfo info;
        // The result is not tested: the entry gets its place in `needs` either way, so modules
        // that need it are still listed as its users.
        mx::elf64::read_dynamic_info(entry.data, entry.size, info);
        needs[entry.name] = info.needed;
    }
    std::map<std::string, std::vector<std::string>> users;
    for (const ListedEntry& entry : entries) {
        if (entry.kind != mx::kEntryModule) continue;
        mx::elf64::DynamicInfo info;
        if (mx::elf64::read_dynamic_info(entry.data, entry.size, info) != nullptr) continue;
        std::set<std::string> seen;
        // A std::function, because the lambda has to call itself by name.
        std::function<void(const std::vector<std::string>&)> reach =
            [&](const std::vector<std::string>& names) {
                for (const std::string& name : names) {
                    const auto library = needs.find(name);
                    // Names that are no library entry, such as glibc's, end here. `seen` starts
                    // empty for each module, so a module is listed once per library and loops of
                    // needs end.
                    if (library == needs.end() || !seen.insert(name).second) continue;
                    users[name].push_back(entry.name);
                    reach(library->second);
                }
            };
        reach(info.needed);
    }
    // A library that no module reaches has no key here, so a lookup has to allow for its absence.
    return users;
}

}  // namespace mxpack
