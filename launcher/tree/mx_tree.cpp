// The archive tree built from the index, and the lexical path rules it needs.
#include "mx_tree.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "mx_native.h"
#include "mx_windows_paths.h"

namespace mx {

namespace {

// The components of `path` between "/" separators, empty ones included.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into `path`, so they must not outlive its text. An empty path gives one
    // empty part, and "a//b" gives "a", "" and "b".
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        parts.push_back(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

// "a/b.rb" gives "a"; a name without a slash gives "", the key of the root directory.
std::string_view parent_of(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string_view base_of(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

// Works as a stack: for "/a/b/../c", "a" and "b" are pushed, ".." pops "b" and "c" is pushed,
// giving "/a/c".
std::optional<std::string> normalised_absolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::vector<std::string_view> kept;
    for (std::string_view part : components(path.substr(1))) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string result;
    for (std::string_view part : kept) {
        result += '/';
        result += part;
    }
    // Nothing is left when every component was dropped or popped, as for "/" or "/a/..".
    return result.empty() ? std::string("/") : result;
}

std::optional<std::string> tree_relative(std::string_view absolute) {
    std::optional<std::string> slashed;
    if constexpr (kBuiltForWindows) {
        // Windows' own forms of the same path: File.expand_path puts the drive in front, and a
        // path may be written with backslashes.
        slashed = rooted_windows_path(absolute);
        if (!slashed) return std::nullopt;
        // `absolute` now views the text held by `slashed`, which is why that is declared outside
        // this block.
        absolute = *slashed;
    }
    std::optional<std::string> path = normalised_absolute(absolute);
    if (!path) return std::nullopt;
    const std::string_view p = *path;
    // Compared only after normalising, so "/__moxel__/../etc" has already become "/etc" and falls
    // outside.
    if (p.substr(0, kTreeRoot.size()) != kTreeRoot) return std::nullopt;
    if (p.size() == kTreeRoot.size()) return std::string();
    // A shared prefix is not enough: "/__moxel__x/a" starts with the root's text but names a
    // sibling of it.
    if (p[kTreeRoot.size()] != '/') return std::nullopt;
    return std::string(p.substr(kTreeRoot.size() + 1));
}

std::string tree_path(std::string_view relative) {
    std::string path(kTreeRoot);
    if (!relative.empty()) {
        path += '/';
        path += relative;
    }
    return path;
}

// A slash at either end or a doubled one shows up as an empty component, so "/a", "a/" and "a//b"
// all fail here.
bool is_tree_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::string_view part : components(name)) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

ArchiveTree build_tree(const ArchiveIndex& index) {
    ArchiveTree tree;
    std::map<std::string, std::set<std::string>, std::less<>> children;
    // The root is a directory even when the index has no usable entry.
    children[""];
    // Every directory on the way down to `relative` exists and lists its child.
    auto add_parents = [&children](std::string_view relative) {
        // Climbs to the root: "a/b/c.rb" lists "c.rb" under "a/b", then "b" under "a", then "a"
        // under "". Directories need no entry of their own to exist.
        while (!relative.empty()) {
            const std::string_view parent = parent_of(relative);
            children[std::string(parent)].insert(std::string(base_of(relative)));
            relative = parent;
        }
    };
    // Ordered by id, so the load path comes out in entry-id order however `index.entries` is
    // walked.
    std::map<uint32_t, std::string> load_path_by_id;
    for (const auto& [id, entry] : index.entries) {
        if (!is_tree_name(entry.name)) continue;
        switch (entry.kind) {
            case kEntryScript:
            case kEntryModule:
            case kEntryData:
                // Of two entries with one name, the one the name map holds.
                if (entry_id(index, entry.name) != id) break;
                tree.files[entry.name] = TreeFile{id, entry.data, entry.size};
                add_parents(entry.name);
                break;
            case kEntryLoadPath:
                // The bare subscript creates the directory with no children, so an empty one still
                // exists; one already filled keeps its names.
                children[entry.name];
                add_parents(entry.name);
                load_path_by_id[id] = entry.name;
                break;
            case kEntryDirectory:
                children[entry.name];
                add_parents(entry.name);
                break;
            default:
                break;
        }
    }
    // The sets have already sorted the names and merged repeats, such as a parent added once for
    // each file below it.
    for (auto& [directory, names] : children)
        tree.directories[directory] = std::vector<std::string>(names.begin(), names.end());
    for (auto& [id, name] : load_path_by_id) tree.load_path.push_back(name);
    return tree;
}

// Files are looked up first, so a name present in both maps, as from entries "a" and "a/b", is
// reported as a file.
TreeNode tree_node(const ArchiveTree& tree, std::string_view relative) {
    const std::string key(relative);
    if (tree.files.count(key) != 0) return TreeNode::file;
    if (tree.directories.count(key) != 0) return TreeNode::directory;
    return TreeNode::none;
}

uint32_t tree_file(const ArchiveTree& tree, std::string_view relative) {
    const TreeFile* file = find_tree_file(tree, relative);
    return file == nullptr ? 0 : file->id;
}

// The pointer leads into the tree's own map and holds only while the tree lives and that entry
// stays.
const TreeFile* find_tree_file(const ArchiveTree& tree, std::string_view relative) {
    auto found = tree.files.find(std::string(relative));
    return found == tree.files.end() ? nullptr : &found->second;
}

// An empty directory gives a pointer to an empty list, so callers must tell that apart from
// nullptr.
const std::vector<std::string>* tree_children(const ArchiveTree& tree, std::string_view relative) {
    auto found = tree.directories.find(std::string(relative));
    return found == tree.directories.end() ? nullptr : &found->second;
}

}  // namespace mx
