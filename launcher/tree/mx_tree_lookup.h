// Where a path given to the system's file calls lands: in the archive tree (a file or a
// directory of it), nowhere (the errno the system would give), or outside the tree, where the
// system itself answers. Components inside the tree are walked as the system walks a real
// directory tree: ".." needs a directory before it, a file followed by anything ("x.rb/",
// "x.rb/..") is ENOTDIR. Before the path reaches the tree it is taken lexically, since no
// part of the tree is on the disk. Pure logic over the tree, no system call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mx_tree.h"

namespace mx {

struct TreeLookup {
    enum class Where { outside, file, directory, error };
    Where where = Where::outside;
    std::string relative;  // file/directory: the node's path relative to the root
    TreeFile file;         // file: its entry, which callers read and stat without a new look
    int error = 0;         // error: ENOENT, ENOTDIR or ENAMETOOLONG
    // outside after passing through the tree ("/__moxel__/../etc"): the path, normalised, that
    // the system must be given instead of the original; empty when the original stands.
    std::string system_path;
};

// Looks up `path`: an absolute path, or one relative to the tree directory `base` (a relative
// tree path) when `base` is given. A relative path without a base is always outside: the
// working directory is never in the tree.
TreeLookup lookup_tree_path(const ArchiveTree& tree, std::string_view path,
                            const std::string* base = nullptr);

// True when `path` might name something in the tree: a cheap test that lets every other path
// go to the system untouched.
bool may_be_tree_path(std::string_view path);

}  // namespace mx

namespace mx {

// What the tree tells of a node, as a stat call gives it.
struct TreeNodeFacts {
    bool directory = false;
    uint64_t size = 0;   // bytes of a file; 0 for a directory
    uint64_t inode = 0;  // unique in the tree: a file's entry id, a directory's name hashed above
    uint32_t time = 0;   // the archive's time stamp, every node's times
    uint32_t mode = 0;   // type and permission bits, read-only, as both systems' stat number them
};

// The facts of the node at `relative`: a directory, or the file `file`.
TreeNodeFacts tree_node_facts(const ArchiveIndex& index, const std::string& relative,
                              const TreeFile& file, bool directory);

// One name of a tree directory as a listing gives it.
struct TreeListingEntry {
    std::string name;      // ".", ".." or a child's name
    std::string relative;  // the node it names (".." of the root is the root)
    bool directory = false;
    TreeFile file;  // a file's entry
};

// What reading a tree directory gives: "." and ".." first, then its children in order; empty
// when `relative` is no directory.
std::vector<TreeListingEntry> tree_listing(const ArchiveTree& tree, const std::string& relative);

// The name at `position` of that listing, made alone, so a stream need not hold the listing;
// false past its end or when `relative` is no directory.
bool tree_listing_entry(const ArchiveTree& tree, const std::string& relative, size_t position,
                        TreeListingEntry& out);

}  // namespace mx
