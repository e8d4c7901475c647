// Where a path given to the file calls lands in the archive tree: the walk that answers as
// the system would for a real read-only directory tree, and the facts a stat call gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "mx_tree_lookup.h"

namespace {

using Where = mx::TreeLookup::Where;

mx::ArchiveTree sample_tree() {
    mx::ArchiveIndex index;
    const std::vector<std::pair<uint32_t, std::string>> rows = {
        {1, "main.rb"}, {2, "lib/app.rb"}, {3, "data/x.txt"}, {4, "data/sub/y.txt"}};
    for (const auto& [id, name] : rows) {
        index.entries[id] = {name, mx::kEntryScript, nullptr, 0, true};
        index.ids_by_name[name] = id;
    }
    return mx::build_tree(index);
}

struct Case {
    const char* path;
    Where where;
    const char* relative_or_system_path;  // the node's relative path, or what the system gets
    int error;
};

TEST(TreeLookup, AbsolutePaths) {
    const mx::ArchiveTree tree = sample_tree();
    const std::vector<Case> cases = {
        {"/__moxel__", Where::directory, "", 0},
        {"/__moxel__/", Where::directory, "", 0},
        {"//__moxel__//data/./x.txt", Where::file, "data/x.txt", 0},
        {"/tmp/../__moxel__/main.rb", Where::file, "main.rb", 0},
        {"/__moxel__/data/sub/../x.txt", Where::file, "data/x.txt", 0},
        {"/__moxel__/data/sub/", Where::directory, "data/sub", 0},
        // The system's answers: a missing name before "..", anything after a file.
        {"/__moxel__/missing/../data/x.txt", Where::error, "", ENOENT},
        {"/__moxel__/data/x.txt/", Where::error, "", ENOTDIR},
        {"/__moxel__/data/x.txt/.", Where::error, "", ENOTDIR},
        {"/__moxel__/main.rb/../lib", Where::error, "", ENOTDIR},
        {"/__moxel__/Main.rb", Where::error, "", ENOENT},
        // Paths that only look like the tree's, and those that leave it.
        {"/__moxel", Where::outside, "", 0},
        {"/__moxel__x/main.rb", Where::outside, "", 0},
        {"/tmp/__moxel__/main.rb", Where::outside, "", 0},
        {"/etc/passwd", Where::outside, "", 0},
        {"/__moxel__/../etc/passwd", Where::outside, "/etc/passwd", 0},
        {"/__moxel__/data/../../tmp/", Where::outside, "/tmp/", 0},
        {"/__moxel__/..", Where::outside, "/", 0},
        {"__moxel__/main.rb", Where::outside, "", 0},
    };
    for (const Case& c : cases) {
        const mx::TreeLookup found = mx::lookup_tree_path(tree, c.path);
        EXPECT_EQ(c.where, found.where) << c.path;
        EXPECT_EQ(c.error, found.error) << c.path;
        if (c.where == Where::outside) {
            EXPECT_EQ(c.relative_or_system_path, found.system_path) << c.path;
        } else {
            EXPECT_EQ(c.relative_or_system_path, found.relative) << c.path;
        }
    }
}

// A path relative to a directory descriptor of the tree (openat, fstatat).
TEST(TreeLookup, RelativeToATreeDirectory) {
    const mx::ArchiveTree tree = sample_tree();
    const std::string data = "data";
    const std::string root;
    EXPECT_EQ("data/sub/y.txt", mx::lookup_tree_path(tree, "sub/y.txt", &data).relative);
    EXPECT_EQ(Where::directory, mx::lookup_tree_path(tree, ".", &data).where);
    EXPECT_EQ("lib/app.rb", mx::lookup_tree_path(tree, "../lib/app.rb", &data).relative);
    EXPECT_EQ(ENOENT, mx::lookup_tree_path(tree, "nope", &data).error);
    const mx::TreeLookup out = mx::lookup_tree_path(tree, "../../etc", &data);
    EXPECT_EQ(Where::outside, out.where);
    EXPECT_EQ("/etc", out.system_path);
    EXPECT_EQ(Where::outside, mx::lookup_tree_path(tree, "../etc", &root).where);
    // Without a tree directory to start from, a relative path is the working directory's.
    EXPECT_EQ(Where::outside, mx::lookup_tree_path(tree, "data/x.txt").where);
}

// The system's limits, probed at the boundary: a path of PATH_MAX - 1 bytes is looked up, one
// of PATH_MAX is too long; a component of NAME_MAX bytes is looked up, one more is too long.
TEST(TreeLookup, LengthLimits) {
    const mx::ArchiveTree tree = sample_tree();
    // "/__moxel__/data/sub////...y.txt/.", `size` bytes long.
    auto padded = [](size_t size) {
        const std::string head = "/__moxel__/data/sub/";
        const std::string tail = "y.txt/.";
        return head + std::string(size - head.size() - tail.size(), '/') + tail;
    };
    EXPECT_EQ(ENOTDIR, mx::lookup_tree_path(tree, padded(PATH_MAX - 1)).error);
    EXPECT_EQ(ENAMETOOLONG, mx::lookup_tree_path(tree, padded(PATH_MAX)).error);
    EXPECT_EQ(Where::outside,
              mx::lookup_tree_path(tree, "/tmp/" + std::string(PATH_MAX, 'a')).where);

    const std::string longest(NAME_MAX, 'n');
    EXPECT_EQ(ENOENT, mx::lookup_tree_path(tree, "/__moxel__/" + longest).error);
    EXPECT_EQ(ENAMETOOLONG, mx::lookup_tree_path(tree, "/__moxel__/" + longest + "n").error);
}

TEST(TreeLookup, NodeFacts) {
    mx::ArchiveIndex index;
    index.time_stamp = 1600000000;
    static const uint8_t text[] = "hello";
    index.entries[1] = {"main.rb", mx::kEntryScript, text, 5, true};
    index.entries[2] = {"lib/a.rb", mx::kEntryScript, text, 0, true};
    index.ids_by_name = {{"main.rb", 1}, {"lib/a.rb", 2}};
    const mx::ArchiveTree tree = mx::build_tree(index);

    const mx::TreeLookup main = mx::lookup_tree_path(tree, "/__moxel__/main.rb");
    const mx::TreeNodeFacts file = mx::tree_node_facts(index, main.relative, main.file, false);
    EXPECT_EQ(5u, file.size);
    EXPECT_EQ(1u, file.inode);
    EXPECT_EQ(1600000000u, file.time);
    EXPECT_EQ(uint32_t{S_IFREG | 0444}, file.mode);
    const mx::TreeNodeFacts lib = mx::tree_node_facts(index, "lib", mx::TreeFile{}, true);
    const mx::TreeNodeFacts root = mx::tree_node_facts(index, "", mx::TreeFile{}, true);
    EXPECT_TRUE(lib.directory);
    EXPECT_EQ(0u, lib.size);
    EXPECT_EQ(uint32_t{S_IFDIR | 0555}, lib.mode);
    EXPECT_EQ(lib.mode, root.mode);
    // Directories never share a number with a file or with each other.
    EXPECT_GT(lib.inode, 0xffffffffu);
    EXPECT_NE(lib.inode, root.inode);
}

// The walk and the listings hand over the entry of a file they found, as the index holds it,
// and no entry for a directory, whatever the walk went through on the way.
TEST(TreeLookup, AFileFoundComesWithItsEntry) {
    mx::ArchiveIndex index;
    static const uint8_t bytes[] = "0123456789";
    index.entries[1] = {"main.rb", mx::kEntryScript, bytes, 3, true};
    index.entries[7] = {"data/x.txt", mx::kEntryData, bytes + 3, 7, true};
    index.entries[8] = {"data/empty", mx::kEntryData, bytes + 10, 0, true};
    index.ids_by_name = {{"main.rb", 1}, {"data/x.txt", 7}, {"data/empty", 8}};
    const mx::ArchiveTree tree = mx::build_tree(index);
    struct Expected {
        const char* path;
        uint32_t id;
        const uint8_t* data;
        uint32_t size;
    };
    const Expected cases[] = {
        {"/__moxel__/main.rb", 1, bytes, 3},
        {"/__moxel__/data/../data/./x.txt", 7, bytes + 3, 7},
        {"/__moxel__/data/empty", 8, bytes + 10, 0},
        {"/__moxel__/data", 0, nullptr, 0},
        {"/__moxel__/data/x.txt/..", 0, nullptr, 0},  // ENOTDIR
        {"/__moxel__/../etc", 0, nullptr, 0},
    };
    for (const Expected& c : cases) {
        const mx::TreeLookup found = mx::lookup_tree_path(tree, c.path);
        EXPECT_EQ(c.id, found.file.id) << c.path;
        EXPECT_EQ(c.data, found.file.data) << c.path;
        EXPECT_EQ(c.size, found.file.size) << c.path;
    }
    const std::string data = "data";
    EXPECT_EQ(7u, mx::lookup_tree_path(tree, "x.txt", &data).file.id);
    for (const mx::TreeListingEntry& entry : mx::tree_listing(tree, "data")) {
        const uint32_t id = entry.name == "x.txt" ? 7 : entry.name == "empty" ? 8 : 0;
        EXPECT_EQ(id, entry.file.id) << entry.name;
        EXPECT_EQ(id == 0 ? nullptr : mx::entry_data(index, id), entry.file.data) << entry.name;
        mx::TreeListingEntry one;
        for (size_t i = 0; mx::tree_listing_entry(tree, "data", i, one); ++i)
            if (one.name == entry.name) {
                EXPECT_EQ(id, one.file.id) << entry.name;
            }
    }
}

TEST(TreeLookup, Listings) {
    const mx::ArchiveTree tree = sample_tree();
    auto listed = [&](const std::string& relative) {
        std::vector<std::string> rows;
        for (const mx::TreeListingEntry& entry : mx::tree_listing(tree, relative))
            rows.push_back(entry.name + "=" + entry.relative + (entry.directory ? "/" : ""));
        return rows;
    };
    // "." and ".." first; ".." of the root is the root.
    EXPECT_EQ(
        (std::vector<std::string>{".=/", "..=/", "data=data/", "lib=lib/", "main.rb=main.rb"}),
        listed(""));
    EXPECT_EQ((std::vector<std::string>{".=data/", "..=/", "sub=data/sub/", "x.txt=data/x.txt"}),
              listed("data"));
    EXPECT_EQ((std::vector<std::string>{".=data/sub/", "..=data/", "y.txt=data/sub/y.txt"}),
              listed("data/sub"));
    // A file or a missing name lists nothing.
    EXPECT_TRUE(listed("main.rb").empty());
    EXPECT_TRUE(listed("missing").empty());
    // One name at a time gives the same rows, and nothing past the end.
    for (const std::string relative : {"", "data", "data/sub"}) {
        std::vector<std::string> rows;
        mx::TreeListingEntry entry;
        for (size_t i = 0; mx::tree_listing_entry(tree, relative, i, entry); ++i)
            rows.push_back(entry.name + "=" + entry.relative + (entry.directory ? "/" : ""));
        EXPECT_EQ(listed(relative), rows) << relative;
    }
    mx::TreeListingEntry entry;
    EXPECT_FALSE(mx::tree_listing_entry(tree, "main.rb", 0, entry));
}

}  // namespace
