// The archive tree: every named entry is a file of one read-only directory tree rooted at a
// fixed absolute path, so scripts can find their companions and data by path (__dir__,
// require_relative, File.read, Dir.glob). Pure logic over the archive index, no interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mx_archive.h"

namespace mx {

// Where the tree stands in the file system's name space. No file is ever there on the disk.
inline constexpr std::string_view kTreeRoot = "/__moxel__";

// Collapses "", "." and ".." components of an absolute path as File.expand_path does, without
// looking at the disk; ".." at "/" stays at "/". A relative path gives nullopt.
std::optional<std::string> normalised_absolute(std::string_view path);

// The path of `absolute` relative to the tree root after normalising: "" for the root itself,
// "a/b.rb" for "/__moxel__/a/b.rb"; nullopt for a path outside the tree or a relative one.
std::optional<std::string> tree_relative(std::string_view absolute);

// The absolute tree path of a relative one ("" gives the root).
std::string tree_path(std::string_view relative);

// A file of the tree: its entry as the index holds it, so that whoever found the file reads it
// without asking the index again. Its bytes lie in the archive the index was made from.
struct TreeFile {
    uint32_t id = 0;  // the entry id; 0 for no file
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

struct ArchiveTree {
    // Relative path of every file (named entries of the script, module and data kinds).
    std::unordered_map<std::string, TreeFile> files;
    // Every directory ("" is the root) with the names of its children, sorted.
    std::unordered_map<std::string, std::vector<std::string>> directories;
    // Directories where relative requires look after the root, in entry-id order.
    std::vector<std::string> load_path;
};

// Builds the tree of an index. Entries whose names are not clean relative paths (empty, "/"
// at either end, "." or ".." or empty components) have no place in it and are left out.
ArchiveTree build_tree(const ArchiveIndex& index);

// True when `name` is a clean relative path as above.
bool is_tree_name(std::string_view name);

enum class TreeNode { none, file, directory };

TreeNode tree_node(const ArchiveTree& tree, std::string_view relative);

// The entry id of a file, 0 when `relative` names none.
uint32_t tree_file(const ArchiveTree& tree, std::string_view relative);

// The file `relative` names; nullptr when it names none.
const TreeFile* find_tree_file(const ArchiveTree& tree, std::string_view relative);

// The sorted names of a directory's children; nullptr when `relative` is no directory.
const std::vector<std::string>* tree_children(const ArchiveTree& tree, std::string_view relative);

}  // namespace mx
