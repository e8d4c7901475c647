// The program's own files among a traced run's.
#include "program_layout.h"

#include <algorithm>

namespace mxpack {

bool is_library_file(const TreeLayout& layout, const std::string& startup_dir,
                     const std::string& path) {
    const std::string file = normal_path(path);
    for (const GemInfo& gem : layout.gems) {
        for (const auto& [dir, tree] : gem_directories(gem)) {
            if (path_within(dir, file)) return true;
        }
    }
    const std::string start = normal_path(startup_dir);
    return std::any_of(layout.library_roots.begin(), layout.library_roots.end(),
                       [&](const std::string& root) {
                           const std::string dir = normal_path(root);
                           return path_within(dir, file) && !path_within(dir, start);
                       });
}

namespace {

// The nearest directory that holds both (absolute, normal) directories.
std::string common_directory(const std::string& a, const std::string& b) {
    std::string dir = a;
    while (!path_within(dir, b)) dir = dir == "/" ? dir : normal_path(dir + "/..");
    return dir;
}

// How many directories `below` lies under `above` (0 for itself).
long levels_between(const std::string& above, const std::string& below) {
    std::string rest;
    path_within(above, below, &rest);
    return rest.empty() ? 0 : 1 + std::count(rest.begin(), rest.end(), '/');
}

// True when `dir` holds a directory of the interpreter's own library (one RUBYLIB did not give).
bool holds_interpreter_library(const TreeLayout& layout, const std::string& dir) {
    return std::any_of(layout.library_roots.begin(), layout.library_roots.end(),
                       [&](const std::string& root) {
                           const std::string lib = normal_path(root);
                           return path_within(dir, lib) &&
                                  !std::any_of(layout.user_roots.begin(), layout.user_roots.end(),
                                               [&](const std::string& user) {
                                                   return path_within(normal_path(user), lib);
                                               });
                       });
}

}  // namespace

std::string program_directory(const TreeLayout& layout, const std::string& startup_dir,
                              const std::vector<std::string>& files,
                              const std::vector<std::string>& own,
                              std::vector<std::string>& outside) {
    auto below_any = [](const std::vector<std::string>& roots, const std::string& file) {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
            return path_within(normal_path(root), file);
        });
    };
    auto in_gem = [&](const std::string& file) {
        return std::any_of(layout.gems.begin(), layout.gems.end(), [&](const GemInfo& gem) {
            const auto dirs = gem_directories(gem);
            return std::any_of(dirs.begin(), dirs.end(),
                               [&](const auto& dir) { return path_within(dir.first, file); });
        });
    };
    std::vector<std::string> own_files;
    for (const std::string& path : own) own_files.push_back(normal_path(path));
    std::string program = normal_path(startup_dir);
    for (const std::string& path : files) {
        const std::string file = normal_path(path);
        if (path_within(program, file)) continue;
        const bool reached = std::find(own_files.begin(), own_files.end(), file) != own_files.end();
        if (is_library_file(layout, startup_dir, file) &&
            !(reached && below_any(layout.user_roots, file) && !in_gem(file)))
            continue;
        const std::string wider = common_directory(program, normal_path(file + "/.."));
        // The interpreter's own library directories are never part of a program; those that
        // RUBYLIB gave may be.
        const bool holds_library = std::any_of(
            layout.library_roots.begin(), layout.library_roots.end(), [&](const std::string& root) {
                const std::string dir = normal_path(root);
                return path_within(wider, dir) && !below_any(layout.user_roots, dir);
            });
        if (wider != "/" && !holds_library) {
            program = wider;
            continue;
        }
        const bool on_load_path =
            std::any_of(layout.roots.begin(), layout.roots.end(), [&](const std::string& root) {
                const std::string dir = normal_path(root);
                return dir != file && path_within(dir, file);
            });
        if (!on_load_path) outside.push_back(path);
    }
    return program;
}

std::string widened_program_directory(
    const TreeLayout& layout, const std::string& program_dir,
    const std::vector<std::pair<std::string, std::string>>& places, const std::string& home) {
    std::string program = normal_path(program_dir);
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [from, place] : places) {
            const std::string file = normal_path(from);
            const std::string dir = normal_path(place);
            if (!path_within(program, file) || path_within(program, dir)) continue;
            const std::string file_dir = normal_path(file + "/..");
            const std::string wider = common_directory(program, dir);
            if (wider == "/" || wider == normal_path(home) || levels_between(wider, file_dir) > 2)
                continue;
            if (holds_interpreter_library(layout, wider)) continue;
            program = wider;
            grown = true;
        }
    }
    return program;
}

std::string program_directory_with_libraries(const TreeLayout& layout,
                                             const std::string& program_dir,
                                             const std::vector<std::string>& files,
                                             const std::string& home) {
    const std::string start = normal_path(program_dir);
    std::string program = start;
    for (const std::string& root : layout.user_roots) {
        const std::string library = normal_path(root);
        if (path_within(program, library)) continue;
        const bool used = std::any_of(files.begin(), files.end(), [&](const std::string& file) {
            const std::string path = normal_path(file);
            return path != library && path_within(library, path);
        });
        if (!used) continue;
        const std::string wider = common_directory(program, library);
        if (wider == "/" || wider == normal_path(home) || levels_between(wider, start) > 2)
            continue;
        if (holds_interpreter_library(layout, wider)) continue;
        program = wider;
    }
    return program;
}

ReadPlacement place_read_file(const TreeLayout& layout, const ReadFile& read) {
    if (read.how != "absolute")
        return {"", "'" + read.path +
                        "' was read from the working directory: not packed, the program reads it "
                        "from the disk at run time"};
    std::string name;
    if (path_within(layout.program_dir, normal_path(read.path), &name) && !name.empty())
        return {name, ""};
    if (is_library_file(layout, layout.program_dir, read.path))
        return {place_loaded_file(layout, read.path).name, ""};
    return {"", "'" + read.path + "' lies outside the program's directory '" + layout.program_dir +
                    "': not packed, the program reads it from the disk at run time"};
}

}  // namespace mxpack
