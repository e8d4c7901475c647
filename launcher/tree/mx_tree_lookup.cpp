// The walk of a path through the archive tree.
#include "mx_tree_lookup.h"

#include <cerrno>
#include <climits>
#include <vector>

#ifndef NAME_MAX
#define NAME_MAX 255  // the longest file name component, where the system's headers lack it
#endif

namespace mx {

namespace {

// The root's own name as a path component.
constexpr std::string_view kRootName = kTreeRoot.substr(1);

std::string child_of(const std::string& directory, std::string_view name) {
    return directory.empty() ? std::string(name) : directory + "/" + std::string(name);
}

std::string parent_of(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

TreeLookup failure(int error) {
    TreeLookup result;
    result.where = TreeLookup::Where::error;
    result.error = error;
    return result;
}

}  // namespace

bool may_be_tree_path(std::string_view path) {
    return path.find(kRootName) != std::string_view::npos;
}

TreeLookup lookup_tree_path(const ArchiveTree& tree, std::string_view path,
                            const std::string* base) {
    TreeLookup result;
    const bool absolute = !path.empty() && path.front() == '/';
    if (!absolute && base == nullptr) return result;
    if (path.size() >= PATH_MAX) {
        // The system refuses such a path before it looks; only a tree path is answered here.
        return may_be_tree_path(path) || base ? failure(ENAMETOOLONG) : result;
    }

    bool inside = !absolute;
    bool left_tree = false;
    bool is_file = false;
    TreeFile file;
    std::string relative = inside ? *base : std::string();
    std::vector<std::string_view> outside;  // the lexical path while not in the tree

    size_t start = absolute ? 1 : 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        start = slash + 1;

        if (!inside) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!outside.empty()) outside.pop_back();
                continue;
            }
            outside.push_back(part);
            if (outside.size() == 1 && part == kRootName) {
                inside = true;
                relative.clear();
                is_file = false;
            }
            continue;
        }
        // In the tree: a file ends the walk, whatever follows it, even a lone "/".
        if (is_file) return failure(ENOTDIR);
        if (part.size() > NAME_MAX) return failure(ENAMETOOLONG);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (relative.empty()) {
                inside = false;
                left_tree = true;
                outside.clear();
            } else {
                relative = parent_of(relative);
            }
            continue;
        }
        std::string child = child_of(relative, part);
        if (const TreeFile* found = find_tree_file(tree, child)) {
            is_file = true;
            file = *found;
        } else if (tree_children(tree, child) == nullptr) {
            // A later component cannot make a missing name exist.
            return failure(ENOENT);
        }
        relative = std::move(child);
    }

    if (inside) {
        result.where = is_file ? TreeLookup::Where::file : TreeLookup::Where::directory;
        result.relative = std::move(relative);
        if (is_file) result.file = file;
        return result;
    }
    if (left_tree || !absolute) {
        result.system_path = "/";
        for (size_t i = 0; i < outside.size(); ++i) {
            if (i > 0) result.system_path += '/';
            result.system_path += outside[i];
        }
        if (path.back() == '/' && !outside.empty()) result.system_path += '/';
    }
    return result;
}

}  // namespace mx

namespace mx {

TreeNodeFacts tree_node_facts(const ArchiveIndex& index, const std::string& relative,
                              const TreeFile& file, bool directory) {
    // The type bits are the same numbers in the C libraries of both systems.
    constexpr uint32_t kDirectoryType = 0040000, kFileType = 0100000;
    TreeNodeFacts facts;
    facts.directory = directory;
    facts.time = index.time_stamp;
    facts.mode = directory ? (kDirectoryType | 0555) : (kFileType | 0444);
    if (!directory) {
        facts.inode = file.id;
        facts.size = file.id == 0 ? 0 : file.size;
        return facts;
    }
    // Entry ids fit in 32 bits, so a directory's number, with bit 32 set, is no file's.
    uint32_t hash = 2166136261u;
    for (unsigned char c : relative) hash = (hash ^ c) * 16777619u;
    facts.inode = (uint64_t{1} << 32) | hash;
    return facts;
}

std::vector<TreeListingEntry> tree_listing(const ArchiveTree& tree, const std::string& relative) {
    std::vector<TreeListingEntry> listing;
    const std::vector<std::string>* children = tree_children(tree, relative);
    if (children == nullptr) return listing;
    listing.reserve(children->size() + 2);
    listing.push_back({".", relative, true, TreeFile{}});
    listing.push_back({"..", parent_of(relative), true, TreeFile{}});
    for (const std::string& name : *children) {
        std::string child = child_of(relative, name);
        const TreeFile* file = find_tree_file(tree, child);
        listing.push_back({name, std::move(child), file == nullptr, file ? *file : TreeFile{}});
    }
    return listing;
}

bool tree_listing_entry(const ArchiveTree& tree, const std::string& relative, size_t position,
                        TreeListingEntry& out) {
    const std::vector<std::string>* children = tree_children(tree, relative);
    if (children == nullptr || position >= children->size() + 2) return false;
    out.directory = true;
    out.file = TreeFile{};
    if (position < 2) {
        out.name = position == 0 ? "." : "..";
        out.relative = position == 0 ? relative : parent_of(relative);
        return true;
    }
    out.name = (*children)[position - 2];
    out.relative = child_of(relative, out.name);
    const TreeFile* file = find_tree_file(tree, out.relative);
    out.directory = file == nullptr;
    out.file = file ? *file : TreeFile{};
    return true;
}

}  // namespace mx
