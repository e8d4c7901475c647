// The archive tree's naming rules.
#include "tree_layout.h"

#include <algorithm>

#include "pack_error.h"

namespace mxpack {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string joined(const std::string& prefix, const std::string& rest) {
    if (prefix.empty()) return rest;
    return rest.empty() ? prefix : prefix + "/" + rest;
}

}  // namespace

std::string normal_path(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "/") + parts[i];
    return out.empty() ? "." : out;
}

bool path_within(const std::string& dir, const std::string& path, std::string* rest) {
    if (dir == "/") {
        if (path.empty() || path.front() != '/') return false;
        if (rest) *rest = path.substr(1);
        return true;
    }
    if (!starts_with(path, dir)) return false;
    if (path.size() == dir.size()) {
        if (rest) rest->clear();
        return true;
    }
    if (path[dir.size()] != '/') return false;
    if (rest) *rest = path.substr(dir.size() + 1);
    return true;
}

std::vector<std::pair<std::string, std::string>> gem_directories(const GemInfo& gem) {
    const std::string prefix = "gems/" + gem.name + "-" + gem.version;
    std::vector<std::pair<std::string, std::string>> dirs{{normal_path(gem.dir), prefix}};
    const std::string extension_tree = normal_path(gem.extension_tree);
    const bool tree_path = !gem.extension_tree.empty() && extension_tree.front() != '/' &&
                           extension_tree != "." && !starts_with(extension_tree + "/", "../");
    if (!gem.extension_dir.empty() && tree_path &&
        !path_within(dirs.front().first, normal_path(gem.extension_dir)))
        dirs.emplace_back(normal_path(gem.extension_dir), extension_tree);
    int outside = 0;
    for (const std::string& path : gem.require_paths) {
        const std::string dir = normal_path(path);
        if (std::any_of(dirs.begin(), dirs.end(),
                        [&](const auto& d) { return path_within(d.first, dir); }))
            continue;
        ++outside;
        dirs.emplace_back(
            dir, prefix + "-extensions" + (outside == 1 ? "" : "-" + std::to_string(outside)));
    }
    return dirs;
}

std::vector<std::string> gem_load_directories(const GemInfo& gem) {
    const auto dirs = gem_directories(gem);
    std::vector<std::string> names;
    for (const std::string& path : gem.require_paths) {
        const std::string dir = normal_path(path);
        for (const auto& [abs, tree] : dirs) {
            std::string rest;
            if (path_within(abs, dir, &rest)) {
                const std::string name = joined(tree, rest);
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
                break;
            }
        }
    }
    return names;
}

Placement place_loaded_file(const TreeLayout& layout, const std::string& path) {
    const std::string file = normal_path(path);
    Placement best;
    size_t best_length = 0;
    for (size_t g = 0; g < layout.gems.size(); ++g) {
        for (const auto& [dir, tree] : gem_directories(layout.gems[g])) {
            std::string rest;
            if (path_within(dir, file, &rest) && !rest.empty() && dir.size() >= best_length) {
                best = {joined(tree, rest), "", static_cast<int>(g)};
                best_length = dir.size();
            }
        }
    }
    if (best_length > 0) return best;

    const std::string startup_dir = normal_path(layout.program_dir);
    std::string root;
    for (const std::string& candidate : layout.roots) {
        const std::string dir = normal_path(candidate);
        if (path_within(dir, file) && dir != file && dir.size() > root.size()) root = dir;
    }
    std::string in_startup;
    const bool under_startup = path_within(startup_dir, file, &in_startup) && !in_startup.empty();
    if (!root.empty()) {
        std::string root_in_startup;
        if (path_within(startup_dir, root, &root_in_startup))
            return {in_startup, root_in_startup, -1};
        // A broad root above the program's own directory: the program's layout wins.
        if (!(under_startup && path_within(root, startup_dir))) {
            std::string rest;
            path_within(root, file, &rest);
            return {rest, "", -1};
        }
    }
    if (under_startup) return {in_startup, "", -1};
    throw PackError("'" + file + "' lies outside the program's directory '" + startup_dir +
                    "', the load path and every gem: add it by name (NAME=PATH)");
}

bool is_linked_in(const std::string& tree_name, const std::vector<std::string>& builtins) {
    if (!ends_with(tree_name, ".so")) return false;
    if (starts_with(tree_name, "enc/")) return true;
    const std::string feature = tree_name.substr(0, tree_name.size() - 3);
    return std::find(builtins.begin(), builtins.end(), feature) != builtins.end();
}

bool is_gem_machinery(const std::string& tree_name, bool preloaded) {
    for (const char* name : {"rubygems", "did_you_mean", "error_highlight"}) {
        const std::string base = name;
        if (!preloaded && base != "rubygems") continue;
        if (tree_name == base + ".rb" || starts_with(tree_name, base + "/")) return true;
    }
    return false;
}

}  // namespace mxpack
