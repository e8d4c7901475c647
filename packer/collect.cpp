// Collecting entries: command-line files, the files a traced run loaded, whole gems, and data
// trees, each under its path in the archive tree.
#include "collect.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "gem_home.h"
#include "mx_archive_format.h"
#include "mx_console.h"
#include "mx_entry_kinds.h"
#include "mx_file.h"
#include "mx_native_paths.h"
#include "pack_error.h"
#include "program_layout.h"
#include "ruby_run.h"
#include "ruby_scripts.h"
#include "trace_report.h"
#include "tree_layout.h"

namespace mxpack {

namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 here on every system.
using mx::fs_path;
using mx::path_text;

// Generated from the interpreter build's list of the extensions the launcher links in.
const std::vector<std::string> kLinkedIn = {
#include "mx_builtin_names.inc"
};

// The canonical path of an existing file: the identity of a source.
std::string real_path(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(fs_path(path), error);
    if (error) throw PackError("cannot open '" + path + "': " + error.message());
    return path_text(resolved);
}

std::string real_path_or_empty(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(fs_path(path), error);
    return error ? "" : path_text(resolved);
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The script as `ruby -S` finds it: a name without "/" that is not in the working directory
// is looked for on PATH.
std::string find_script(const std::string& script) {
    std::error_code error;
    if (script.find('/') != std::string::npos || fs::exists(fs_path(script), error)) return script;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + script;
        if (fs::is_regular_file(fs_path(candidate), error)) return candidate;
        start = end + 1;
    }
    throw PackError("cannot open '" + script + "': " + std::strerror(ENOENT));
}

// Every regular file below `dir`, symbolic links followed (a directory reached twice, as
// through a link back up, is read once), as paths relative to it, in byte order. Throws
// PackError for an entry that is neither a file nor a directory (a dangling link, a device).
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> files;
    std::set<std::string> visited;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        const std::string path = relative.empty() ? dir : dir + "/" + relative;
        if (!visited.insert(real_path(path)).second) continue;
        std::error_code error;
        fs::directory_iterator it(fs_path(path), error), end;
        for (; !error && it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            const std::string name = path_text(entry.path().filename());
            const std::string child = relative.empty() ? name : relative + "/" + name;
            if (entry.is_directory(error))
                pending.push_back(child);
            else if (entry.is_regular_file(error))
                files.push_back(child);
            else
                throw PackError("cannot read '" + path_text(entry.path()) +
                                "': not a regular file");
        }
        if (error) throw PackError("cannot read '" + path + "': " + error.message());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// What an --add of a directory takes, by the rule for symbolic links: a link whose target lies
// inside the added directory is followed (the target's contents under the link's name), unless
// it leads back to a directory it lies in; a link out of the directory or to nothing is
// skipped. Each link skipped gets a note, so nothing is left out unsaid. A directory that ends
// up holding nothing (the added one included, as "") is taken as a directory of its own.
struct DataTree {
    std::vector<std::pair<std::string, std::string>> files;  // relative name, real source path
    std::vector<std::pair<std::string, std::string>> empty_directories;  // the same
    std::vector<std::string> notes;
};

DataTree data_files_below(const std::string& root) {
    DataTree tree;
    const std::string real_root = real_path(root);
    struct Pending {
        std::string relative;
        std::vector<std::string> chain;  // real paths of the directories it lies in, itself last
    };
    std::vector<Pending> pending{{"", {real_root}}};
    while (!pending.empty()) {
        const Pending dir = std::move(pending.back());
        pending.pop_back();
        const std::string path = dir.relative.empty() ? root : root + "/" + dir.relative;
        const size_t taken = tree.files.size() + pending.size();
        std::error_code error;
        fs::directory_iterator it(path, error), end;
        for (; !error && it != end; it.increment(error)) {
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            const std::string child = dir.relative.empty() ? name : dir.relative + "/" + name;
            const std::string shown = root + "/" + child;
            std::error_code status_error;
            const bool link = entry.is_symlink(status_error);
            std::string source = entry.path().string();
            if (link) {
                std::error_code resolve_error;
                const fs::path target = fs::canonical(entry.path(), resolve_error);
                if (resolve_error) {
                    tree.notes.push_back("skipped '" + shown + "': a link that leads nowhere");
                    continue;
                }
                source = target.generic_string();
                if (!path_within(real_root, source, nullptr)) {
                    tree.notes.push_back("skipped '" + shown + "': a link out of '" + root +
                                         "' (add its target by itself if it belongs)");
                    continue;
                }
                if (std::find(dir.chain.begin(), dir.chain.end(), source) != dir.chain.end()) {
                    tree.notes.push_back("skipped '" + shown +
                                         "': a link back to a directory it lies in");
                    continue;
                }
            }
            if (fs::is_directory(source, status_error)) {
                Pending next{child, dir.chain};
                next.chain.push_back(real_path(source));
                pending.push_back(std::move(next));
            } else if (fs::is_regular_file(source, status_error)) {
                tree.files.emplace_back(child, real_path(source));
            } else {
                throw PackError("cannot read '" + shown + "': not a regular file");
            }
        }
        if (error) throw PackError("cannot read '" + path + "': " + error.message());
        if (tree.files.size() + pending.size() == taken)
            tree.empty_directories.emplace_back(dir.relative, dir.chain.back());
    }
    std::sort(tree.files.begin(), tree.files.end());
    std::sort(tree.empty_directories.begin(), tree.empty_directories.end());
    return tree;
}

bool is_directory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(fs_path(path), error);
}

std::string gem_origin(const GemInfo& gem) { return "gem " + gem.name + "-" + gem.version; }

class Collector {
  public:
    explicit Collector(const PackOptions& options) : options_(options) {}

    EntryPlan run(int& failed_status) {
        RubyReport trace;
        std::string startup_source;
        if (options_.trace) {
            std::vector<std::string> command = options_.command;
            command.front() = find_script(command.front());
            real_path(command.front());  // a clear error before anything runs
            RubyRun run = run_traced(options_.ruby, command);
            trace = read_report(run.report);
            for (const std::string& child : run.child_reports) {
                try {
                    merge_child_report(trace, read_report(child));
                } catch (const PackError&) {
                    // A report that is not one (a child of another Ruby): what it loaded is
                    // missed, as it would be untraced.
                }
            }
            // A program that ran packs whatever its status: a test run with failures, a usage
            // text. One that never started (a syntax error) packs nothing.
            if (!trace.started) {
                failed_status = run.status != 0 ? run.status : 1;
                throw PackError("the traced program could not start (exit status " +
                                std::to_string(run.status) + "): nothing was written");
            }
            if (!trace.complete)
                throw PackError("the traced program ended without its report (exit! or exec?)");
            if (run.status != 0)
                mx::write_console_text(stderr, "mxpack: note: the traced run exited with status " +
                                                   std::to_string(run.status) + "\n");
            startup_source = real_path(trace.script);
        } else {
            const EntryArg& startup = options_.entries.front();
            plan_.add({startup.name, mx::entry_kind_by_name(startup.name, mx::kEntryScript),
                       real_path(startup.path), "command line"});
            // __dir__ and require_relative start from the script's real path.
            layout_.program_dir = directory_of(real_path(startup.path));
        }
        for (size_t i = options_.trace ? 0 : 1; i < options_.entries.size(); ++i)
            named_.insert(real_path(options_.entries[i].path));

        RubyReport found;
        if (!options_.gems.empty()) {
            RubyRun run = run_gem_finder(options_.ruby, options_.gems);
            if (run.status != 0)
                throw PackError("'" + options_.ruby + "' could not look up the gems (exit status " +
                                std::to_string(run.status) + ")");
            found = read_report(run.report);
            if (!found.complete)
                throw PackError("'" + options_.ruby + "' cut its gem report short");
            if (!found.missing.empty())
                throw PackError("gem " + found.missing.front() + " is not installed (as '" +
                                options_.ruby + "' sees it)");
        }
        merge_layout(trace);
        merge_layout(found);
        plan_.carries_rubygems =
            carries_rubygems(trace, !options_.gems.empty(), options_.program_semantics);

        std::vector<std::string> program_files;
        if (options_.trace) {
            for (const std::string& path : trace.cwd_loads) {
                const std::string real = real_path_or_empty(path);
                if (!real.empty()) cwd_loaded_.insert(real);
            }
            program_files = program_loaded_files(trace, startup_source);
            std::vector<std::string> outside;
            const std::string startup_dir = directory_of(startup_source);
            layout_.program_dir = program_directory(
                layout_, startup_dir, program_files,
                reached_relatively(trace, startup_source, program_files), outside);
            // A file loaded by its absolute path is no library of the program: a user's
            // settings, say. Below the program's directory or a library it goes in, else the
            // packed program loads it from where it is, as the traced one did.
            for (const std::string& path : trace.absolute_loads) {
                const std::string real = real_path_or_empty(path);
                if (real.empty() || named_.count(real) != 0 ||
                    path_within(layout_.program_dir, normal_path(path)) ||
                    is_library_file(layout_, startup_dir, path) || on_load_path(path))
                    continue;
                outside.push_back(path);
            }
            {
                std::vector<std::pair<std::string, std::string>> places = trace.dir_refs;
                for (const auto& [from, path] : trace.globbed)
                    places.emplace_back(from, directory_of(path));
                const char* home = std::getenv("HOME");
                layout_.program_dir = widened_program_directory(layout_, layout_.program_dir,
                                                                places, home ? home : "");
                std::vector<std::string> packed = trace.loaded;
                packed.insert(packed.end(), trace.required.begin(), trace.required.end());
                layout_.program_dir = program_directory_with_libraries(layout_, layout_.program_dir,
                                                                       packed, home ? home : "");
            }
            for (const std::string& path : outside) {
                if (path_within(layout_.program_dir, normal_path(path))) continue;
                outside_.insert(real_path(path));
                notes_.push_back("'" + path + "' lies outside the program's directory '" +
                                 layout_.program_dir +
                                 "' and the load path: not packed, the program loads it from "
                                 "the disk at run time");
            }
            std::string startup_name;
            path_within(layout_.program_dir, startup_source, &startup_name);
            plan_.add({startup_name, mx::kEntryScript, startup_source, "trace"});
        }
        for (size_t i = options_.trace ? 0 : 1; i < options_.entries.size(); ++i) {
            const EntryArg& entry = options_.entries[i];
            plan_.add({entry.name, mx::entry_kind_by_name(entry.name, mx::kEntryScript),
                       real_path(entry.path), "command line"});
        }

        if (options_.trace) {
            for (const std::string& path : trace.preloaded) add_loaded(path, true);
            for (const std::string& path : trace.loaded) {
                if (!skipped(path) && real_path(path) != startup_source) add_loaded(path, false);
            }
            for (const std::string& path : trace.required) {
                if (!skipped(path)) add_loaded(path, false, "required");
            }
            for (const ReadFile& read : trace.reads) add_read(read);
            // What the program's Dir.glob found in its own tree is there packed too.
            for (const auto& [from, path] : trace.globbed) {
                std::string name;
                const std::string real = real_path_or_empty(path);
                if (real.empty() || named_.count(real) != 0 || !read_.insert(real).second ||
                    !path_within(layout_.program_dir, normal_path(path), &name) || name.empty())
                    continue;
                plan_.add({name, mx::entry_kind_by_name(name, mx::kEntryData), real, "glob"});
            }
            note_outside(trace);
            // The libraries' own misses are guarded by what platform they run on or by
            // optional dependencies: only the program's are news.
            for (const UnfoundRequire& unfound : trace.unfound) {
                if (!unfound.gem.empty() && std::find(options_.gems.begin(), options_.gems.end(),
                                                      unfound.gem) != options_.gems.end())
                    continue;
                if (is_library_file(layout_, layout_.program_dir, unfound.file)) {
                    // A library's own optional require is news only where an installed gem
                    // would satisfy it.
                    if (unfound.optional && !unfound.gem.empty())
                        mx::write_console_text(
                            stderr, "mxpack: warning: " + unfound.file + ":" + unfound.line +
                                        ": '" + unfound.name +
                                        "' is required there, on a path the traced run did not "
                                        "take: not packed (gem " +
                                        unfound.gem + " has it: --gem " + unfound.gem + ")\n");
                    continue;
                }
                const std::string remedy =
                    unfound.gem.empty()
                        ? ""
                        : " (gem " + unfound.gem + " has it: --gem " + unfound.gem + ")";
                mx::write_console_text(stderr, "mxpack: warning: " + unfound.file + ":" +
                                                   unfound.line + ": '" + unfound.name +
                                                   "' is required there but not found: not "
                                                   "packed" +
                                                   remedy + "\n");
            }
        }
        for (const GemInfo& gem : found.gems) add_gem(gem);
        for (const auto& [gem, path] : found.gem_files) add_loaded(path, false, "gem " + gem);
        for (const std::string& path : found.required) {
            if (!skipped(path)) add_loaded(path, false, "required");
        }
        if (plan_.carries_rubygems) add_gem_home(trace, found);
        add_load_directories();
        for (const EntryArg& add : options_.adds) add_data(add);
        return std::move(plan_);
    }

  private:
    void merge_layout(const RubyReport& report) {
        // A directory of the load path by its own name and by its real one, which is what
        // the interpreter records for the files it loads from there.
        for (const std::string& root : report.roots) {
            for (const std::string& dir : {normal_path(root), real_path_or_empty(root)}) {
                if (!dir.empty() && std::find(layout_.roots.begin(), layout_.roots.end(), dir) ==
                                        layout_.roots.end())
                    layout_.roots.push_back(dir);
            }
        }
        for (const std::string& root : report.library_roots) {
            for (const std::string& dir : {normal_path(root), real_path_or_empty(root)}) {
                if (!dir.empty() &&
                    std::find(layout_.library_roots.begin(), layout_.library_roots.end(), dir) ==
                        layout_.library_roots.end())
                    layout_.library_roots.push_back(dir);
            }
        }
        for (const std::string& root : report.user_roots) {
            for (const std::string& dir : {normal_path(root), real_path_or_empty(root)}) {
                if (!dir.empty() && std::find(layout_.user_roots.begin(), layout_.user_roots.end(),
                                              dir) == layout_.user_roots.end())
                    layout_.user_roots.push_back(dir);
            }
        }
        for (const GemInfo& gem : report.gems) {
            const bool known = std::any_of(layout_.gems.begin(), layout_.gems.end(),
                                           [&](const GemInfo& g) { return g.dir == gem.dir; });
            if (!known) layout_.gems.push_back(gem);
        }
    }

    // True for a loaded file that goes in by the name given on the command line, or that the
    // program takes from the disk at run time.
    bool skipped(const std::string& path) {
        const std::string real = real_path_or_empty(path);
        return real.empty() || named_.count(real) != 0 || cwd_loaded_.count(real) != 0 ||
               outside_.count(real) != 0;
    }

    bool on_load_path(const std::string& path) const {
        const std::string file = normal_path(path);
        return std::any_of(layout_.roots.begin(), layout_.roots.end(),
                           [&](const std::string& root) {
                               const std::string dir = normal_path(root);
                               return dir != file && path_within(dir, file);
                           });
    }

    // The files the program loaded but the startup script, each under the first of its paths
    // (a require's, below the load path, comes before the compiler's, which may have resolved
    // links), then those its literal requires name: without the ones named on the command line
    // or loaded from the working directory.
    std::vector<std::string> program_loaded_files(const RubyReport& trace,
                                                  const std::string& startup_source) {
        std::vector<std::string> files;
        std::set<std::string> seen{startup_source};
        for (const std::string& path : trace.absolute_loads) seen.insert(real_path_or_empty(path));
        for (const auto* list : {&trace.loaded, &trace.required}) {
            for (const std::string& path : *list) {
                if (path.empty() || path.front() != '/') continue;
                const std::string real = real_path_or_empty(path);
                if (real.empty() || !seen.insert(real).second || skipped(path)) continue;
                files.push_back(path);
            }
        }
        return files;
    }

    // Those of `files` that the startup script reaches through require_relative, directly or
    // through files it so reaches.
    static std::vector<std::string> reached_relatively(const RubyReport& trace,
                                                       const std::string& startup_source,
                                                       const std::vector<std::string>& files) {
        std::multimap<std::string, std::string> edges;
        for (const auto& [from, to] : trace.relative) {
            const std::string real = real_path_or_empty(to);
            if (!real.empty()) edges.emplace(real_path_or_empty(from), real);
        }
        std::set<std::string> own{startup_source};
        std::vector<std::string> pending{startup_source};
        while (!pending.empty()) {
            const std::string file = pending.back();
            pending.pop_back();
            const auto [first, last] = edges.equal_range(file);
            for (auto it = first; it != last; ++it) {
                if (own.insert(it->second).second) pending.push_back(it->second);
            }
        }
        std::vector<std::string> reached;
        for (const std::string& path : files) {
            if (own.count(real_path_or_empty(path)) != 0) reached.push_back(path);
        }
        return reached;
    }

    // A file the traced program read: data of the program or of a library, or left on the disk.
    void add_read(const ReadFile& read) {
        const std::string source = real_path_or_empty(read.path);
        if (source.empty() || !read_.insert(source).second || named_.count(source) != 0) return;
        const ReadPlacement place = place_read_file(layout_, read);
        if (place.name.empty())
            notes_.push_back(place.note);
        else
            plan_.add({place.name, mx::kEntryData, source, "read"});
    }

    void note_outside(const RubyReport& trace) {
        for (const std::string& path : trace.cwd_loads) {
            if (!real_path_or_empty(path).empty())
                notes_.push_back("'" + path +
                                 "' was loaded from the working directory: not packed, the "
                                 "program loads it from the disk at run time");
        }
        for (const std::string& note : notes_)
            mx::write_console_text(stderr, "mxpack: note: " + note + "\n");
    }

    // A file the program loaded (or that the interpreter loaded before it, `preloaded`).
    void add_loaded(const std::string& path, bool preloaded, const std::string& origin = "trace") {
        if (path.empty() || path.front() != '/') return;  // inside the interpreter itself
        // A file is taken once, under the first of its paths: a require's, below the load path,
        // comes before the compiler's, which may have resolved links.
        const std::string source = real_path(path);
        if (named_.count(source) != 0) return;  // the name given on the command line wins
        if (!loaded_.insert(source + '\0' + origin).second) return;
        const Placement place = place_loaded_file(layout_, path);
        if (is_linked_in(place.name, kLinkedIn)) return;
        if (plan_.carries_rubygems ? place.name == kGemDefaultsName
                                   : is_gem_machinery(place.name, preloaded))
            return;
        PlannedEntry entry{place.name, mx::entry_kind_by_name(place.name, mx::kEntryScript), source,
                           origin};
        // The configuration of the traced ruby names the packed executable instead.
        if (place.name == "rbconfig.rb" && !path_within(layout_.program_dir, source))
            entry.appended = kRbConfigSelf;
        plan_.add(entry);
        if (place.gem >= 0) gems_used_.push_back(layout_.gems[static_cast<size_t>(place.gem)]);
        if (!place.load_dir.empty())
            wanted_dirs_.emplace_back(place.load_dir,
                                      normal_path(layout_.program_dir + "/" + place.load_dir));
        add_library_directory(path, place);
    }

    // A library of the standard library or the load path comes whole: every script below the
    // feature's own directory (psych/ for psych.rb), so that what its C code requires, or
    // what it builds a name for at run time, is there.
    void add_library_directory(const std::string& path, const Placement& place) {
        if (!options_.trace || place.gem >= 0 || !place.name.ends_with(".rb")) return;
        const std::string file = normal_path(path);
        if (path_within(layout_.program_dir, file) ||
            !is_library_file(layout_, layout_.program_dir, file))
            return;
        const std::string dir = file.substr(0, file.size() - 3);
        if (!is_directory(dir) || !library_dirs_.insert(dir).second) return;
        std::vector<std::string> files;
        try {
            files = files_below(dir);
        } catch (const PackError&) {
            return;  // a directory with a device or a dangling link in it: what was loaded goes
        }
        for (const std::string& below : files) {
            if (below.ends_with(".rb")) add_loaded(dir + "/" + below, false, "library");
        }
    }

    void add_gem(const GemInfo& gem) {
        for (const auto& [dir, tree] : gem_directories(gem)) {
            if (!is_directory(dir)) continue;
            for (const std::string& file : files_below(dir)) {
                const std::string name = tree + "/" + file;
                plan_.add({name, mx::entry_kind_by_name(name, mx::kEntryData),
                           real_path(dir + "/" + file), gem_origin(gem)});
            }
        }
        gems_used_.push_back(gem);
    }

    // RubyGems with the helpers that start with it, each whole, since another run may load
    // what the traced one did not; a gem home in the tree with the gemspecs of the packed
    // gems, every gem that was activated whole, and those of the default gems, which RubyGems
    // reads at its start as it does under ruby; and the defaults that make the tree the only
    // place RubyGems looks.
    void add_gem_home(const RubyReport& trace, const RubyReport& found) {
        for (const auto& [full_name, spec] : trace.gem_specs) {
            for (const GemInfo& gem : layout_.gems) {
                if (gem.name + "-" + gem.version == full_name) add_gem(gem);
            }
        }
        for (const RubyReport* report : {&trace, &found}) {
            for (const std::string& path : report->machinery) add_machinery(path);
        }
        for (const GemInfo& gem : gems_used_) {
            const std::string full_name = gem.name + "-" + gem.version;
            for (const RubyReport* report : {&trace, &found}) {
                for (const auto& [name, spec] : report->gem_specs) {
                    if (name == full_name)
                        plan_.add({gem_spec_name(name), mx::kEntryData, real_path(spec),
                                   gem_origin(gem)});
                }
            }
        }
        for (const RubyReport* report : {&trace, &found}) {
            for (const std::string& dir : report->default_spec_dirs) {
                if (!is_directory(dir)) continue;
                for (const std::string& file : files_below(dir)) {
                    const std::string name = default_spec_name(file);
                    if (!name.empty())
                        plan_.add({name, mx::kEntryData, real_path(dir + "/" + file), "RubyGems"});
                }
            }
        }
        plan_.add({kGemDefaultsName, mx::kEntryScript, "(mxpack's RubyGems defaults)", "RubyGems",
                   kGemDefaultsScript});
    }

    void add_machinery(const std::string& path) {
        add_loaded(path, true, "RubyGems");
        const std::string dir = machinery_directory(path);
        if (dir.empty() || !is_directory(dir)) return;
        for (const std::string& file : files_below(dir)) {
            const Placement place = place_loaded_file(layout_, dir + "/" + file);
            if (place.name == kGemDefaultsName || is_linked_in(place.name, kLinkedIn)) continue;
            plan_.add({place.name, mx::entry_kind_by_name(place.name, mx::kEntryData),
                       real_path(dir + "/" + file), "RubyGems"});
        }
    }

    // The load-path directory entries: the program's own directories and the require paths of
    // every gem that has a file in the archive, in the order of the load path.
    void add_load_directories() {
        // RubyGems puts a gem's directories on the load path as it activates the gem, as under
        // ruby, where the tree carries it.
        for (const GemInfo& gem : plan_.carries_rubygems ? std::vector<GemInfo>() : gems_used_) {
            const auto dirs = gem_directories(gem);
            for (const std::string& name : gem_load_directories(gem)) {
                std::string source;
                for (const auto& [abs, tree] : dirs) {
                    std::string rest;
                    if (path_within(tree, name, &rest)) {
                        source = rest.empty() ? abs : abs + "/" + rest;
                        break;
                    }
                }
                wanted_dirs_.emplace_back(name, source);
            }
        }
        auto rank = [&](const std::string& source) {
            const auto at = std::find(layout_.roots.begin(), layout_.roots.end(), source);
            return static_cast<size_t>(at - layout_.roots.begin());
        };
        std::stable_sort(
            wanted_dirs_.begin(), wanted_dirs_.end(),
            [&](const auto& a, const auto& b) { return rank(a.second) < rank(b.second); });
        for (const auto& [name, source] : wanted_dirs_)
            plan_.add({name, mx::kEntryLoadPath, source, "load path"});
    }

    void add_data(const EntryArg& add) {
        const std::string source = real_path(add.path);
        if (!is_directory(source)) {
            // Told by its kind before anything opens it: a FIFO's open would wait for a writer.
            std::error_code error;
            if (!fs::is_regular_file(fs_path(source), error))
                throw PackError("cannot read '" + add.path + "': not a regular file");
            plan_.add({add.name, mx::kEntryData, source, "--add"});
            return;
        }
        const DataTree tree = data_files_below(add.path);
        for (const std::string& note : tree.notes)
            mx::write_console_text(stderr, "mxpack: note: " + note + "\n");
        for (const auto& [file, real] : tree.files)
            plan_.add({add.name + "/" + file, mx::kEntryData, real, "--add"});
        for (const auto& [dir, real] : tree.empty_directories)
            plan_.add({dir.empty() ? add.name : add.name + "/" + dir, mx::kEntryDirectory, real,
                       "--add"});
    }

    const PackOptions& options_;
    EntryPlan plan_;
    TreeLayout layout_;
    std::vector<GemInfo> gems_used_;
    std::set<std::string> loaded_;        // real paths of the loaded files taken
    std::set<std::string> named_;         // real paths of the files named on the command line
    std::set<std::string> cwd_loaded_;    // real paths the program loaded from the working dir
    std::set<std::string> outside_;       // real paths of loaded files outside the program
    std::set<std::string> read_;          // real paths of the files read, taken once
    std::set<std::string> library_dirs_;  // library directories taken whole
    std::vector<std::string> notes_;
    std::vector<std::pair<std::string, std::string>> wanted_dirs_;  // tree name, directory
};

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    bool opened = false;
    const int err = mx::read_whole_file(path.c_str(), bytes, &opened);
    if (err == 0) return bytes;
    if (opened && (err == EISDIR || err == EINVAL))
        throw PackError("cannot read '" + path + "': not a regular file");
    errno = err;
    throw PackError(std::string(opened ? "cannot read" : "cannot open") + " '" + path +
                    "': " + std::strerror(errno));
}

EntryPlan collect_entries(const PackOptions& options, int& failed_status) {
    failed_status = 0;
    return Collector(options).run(failed_status);
}

}  // namespace mxpack
