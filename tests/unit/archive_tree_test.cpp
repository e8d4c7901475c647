// The archive tree: lexical path rules, and the tree an index gives (files, directories,
// load-path directories, names that have no place in it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mx_tree.h"

namespace {

using mx::TreeNode;

// Dot-dot goes up one component and stops at the root, so "/a/../../b" steps to "/", stays there,
// and ends as "/b". Just a whole ".." component counts: "..b" and "c.." are ordinary names and
// survive.
TEST(TreePaths, NormalisingAnAbsolutePath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"//a///b/", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/..", "/"},
        {"/a/../../b", "/b"},
        {"/a/..b/c..", "/a/..b/c.."},
    };
    // value_or turns a missing result into a readable mismatch instead of reading an empty
    // optional.
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(expected, mx::normalised_absolute(path).value_or("(none)")) << path;
    }
    // A path without a leading slash gives no value at all; it is not resolved against a working
    // directory.
    EXPECT_FALSE(mx::normalised_absolute("a/b"));
    EXPECT_FALSE(mx::normalised_absolute(""));
}

// Whether a path lies inside is decided on its normalised form: "/tmp/../__moxel__/a" gets in, and
// "/__moxel__/../etc/passwd" drops out although it begins with the root's name.
TEST(TreePaths, RelativeToTheRoot) {
    const std::vector<std::pair<std::string, std::string>> inside = {
        {"/__moxel__", ""},           {"/__moxel__/", ""},
        {"/__moxel__/a.rb", "a.rb"},  {"/__moxel__/lib/../data/x", "data/x"},
        {"/tmp/../__moxel__/a", "a"}, {"/__moxel__/a/../../__moxel__/b", "b"},
    };
    for (const auto& [path, expected] : inside) {
        EXPECT_EQ(expected, mx::tree_relative(path).value_or("(none)")) << path;
    }
    // The root must match as a whole component, so "/__moxel__x/a" is outside although its first
    // characters agree. The root itself gives an empty string, which is a value and differs from
    // no value.
    for (const char* outside : {"/__moxel", "/__moxel__x/a", "/__moxel__/../etc/passwd", "/",
                                "__moxel__/a", "relative", ""}) {
        EXPECT_FALSE(mx::tree_relative(outside)) << outside;
    }
    // The way back from a relative name; the empty name gives the root without a trailing slash.
    EXPECT_EQ("/__moxel__", mx::tree_path(""));
    EXPECT_EQ("/__moxel__/a/b.rb", mx::tree_path("a/b.rb"));
}

// A name must already be in normal form. The check refuses "a//b" or "./a" rather than repairing
// them, and the empty string, which stands for the root elsewhere, is no name here.
TEST(TreePaths, CleanNames) {
    for (const char* name : {"a", "a.rb", "a/b/c.rb", "..a", "a..", ".hidden"})
        EXPECT_TRUE(mx::is_tree_name(name)) << name;
    for (const char* name : {"", "/a", "a/", "a//b", "./a", "a/./b", "../a", "a/..", "."})
        EXPECT_FALSE(mx::is_tree_name(name)) << name;
}

// An index as the archive reader leaves it: entries by id, the name map, the startup id.
mx::ArchiveIndex index_of(const std::vector<std::tuple<uint32_t, std::string, uint8_t>>& rows) {
    // A name given in two rows would leave both entries in place but map the name to the later
    // row's id.
    mx::ArchiveIndex index;
    for (const auto& [id, name, kind] : rows) {
        index.entries[id].name = name;
        index.entries[id].kind = kind;
        index.entries[id].has_data = true;
        index.ids_by_name[name] = id;
    }
    return index;
}

// Directories come from the parents of files, so "lib/app" exists through ext.so alone, or from a
// load-path entry. Rows 7, 8 and 10 get no node: an absolute name, a doubled slash and a kind of
// 0.
TEST(TreeBuild, FilesDirectoriesAndLoadPath) {
    const mx::ArchiveTree tree = mx::build_tree(index_of({
        {1, "main.rb", mx::kEntryScript},
        {2, "lib/app.rb", mx::kEntryScript},
        {3, "lib/app/ext.so", mx::kEntryModule},
        {4, "data/words.txt", mx::kEntryData},
        {9, "gems/b-1/lib", mx::kEntryLoadPath},
        {5, "gems/a-1/lib", mx::kEntryLoadPath},
        {6, "gems/a-1/lib/a.rb", mx::kEntryScript},
        {7, "/absolute", mx::kEntryScript},
        {8, "odd//name", mx::kEntryData},
        {10, "nothing", 0},
    }));
    EXPECT_EQ(TreeNode::file, mx::tree_node(tree, "main.rb"));
    EXPECT_EQ(TreeNode::file, mx::tree_node(tree, "lib/app/ext.so"));
    EXPECT_EQ(TreeNode::directory, mx::tree_node(tree, ""));
    EXPECT_EQ(TreeNode::directory, mx::tree_node(tree, "lib/app"));
    EXPECT_EQ(TreeNode::directory, mx::tree_node(tree, "gems/b-1/lib"));
    // Refused names must not come back in a repaired form ("absolute", "odd/name") or leave a
    // parent behind ("odd"). "lib/ap" checks that lookups match whole components, not leading
    // characters.
    for (const char* none : {"absolute", "/absolute", "odd/name", "odd", "nothing", "lib/ap"})
        EXPECT_EQ(TreeNode::none, mx::tree_node(tree, none)) << none;
    // A directory answers 0, the value for "no file here".
    EXPECT_EQ(4u, mx::tree_file(tree, "data/words.txt"));
    EXPECT_EQ(0u, mx::tree_file(tree, "data"));

    // Direct children only, sorted, each once: "gems" appears a single time though three entries
    // lie below it.
    const std::vector<std::string> root = {"data", "gems", "lib", "main.rb"};
    EXPECT_EQ(root, *mx::tree_children(tree, ""));
    const std::vector<std::string> lib = {"app", "app.rb"};
    EXPECT_EQ(lib, *mx::tree_children(tree, "lib"));
    // A load-path directory without files has an empty list, while a file has a null one, so a
    // caller must test the pointer before using it.
    EXPECT_TRUE(mx::tree_children(tree, "gems/b-1/lib")->empty());
    EXPECT_EQ(nullptr, mx::tree_children(tree, "main.rb"));
    // In entry-id order, whatever the order of the rows.
    const std::vector<std::string> load_path = {"gems/a-1/lib", "gems/b-1/lib"};
    EXPECT_EQ(load_path, tree.load_path);
}

// A directory entry is a directory of the tree, with its parents, and never a file; one whose
// name other entries imply already changes nothing.
TEST(TreeBuild, DirectoryEntries) {
    const mx::ArchiveTree tree = mx::build_tree(index_of({
        {1, "main.rb", mx::kEntryScript},
        {2, "data/empty", mx::kEntryDirectory},
        {3, "deep/a/b", mx::kEntryDirectory},
        {4, "data/words.txt", mx::kEntryData},
        {5, "data", mx::kEntryDirectory},
    }));
    for (const char* dir : {"data", "data/empty", "deep", "deep/a", "deep/a/b"})
        EXPECT_EQ(TreeNode::directory, mx::tree_node(tree, dir)) << dir;
    EXPECT_EQ(0u, mx::tree_file(tree, "data/empty"));
    EXPECT_TRUE(mx::tree_children(tree, "data/empty")->empty());
    const std::vector<std::string> data = {"empty", "words.txt"};
    EXPECT_EQ(data, *mx::tree_children(tree, "data"));
    const std::vector<std::string> root = {"data", "deep", "main.rb"};
    EXPECT_EQ(root, *mx::tree_children(tree, ""));
    EXPECT_TRUE(tree.load_path.empty());
}

// Two entries under one name: the tree holds the one the name map holds.
TEST(TreeBuild, OfTwoEntriesWithOneNameTheNameMapsChoice) {
    // Entry 3 is added by hand because index_of would also have moved the name to it; here the map
    // still says 2.
    mx::ArchiveIndex index =
        index_of({{1, "main.rb", mx::kEntryScript}, {2, "x.rb", mx::kEntryScript}});
    index.entries[3] = {"x.rb", mx::kEntryData, nullptr, 0, true};
    EXPECT_EQ(2u, mx::tree_file(mx::build_tree(index), "x.rb"));
    // Only the map changes, and the answer goes from 2 to 3, so neither id order nor kind makes
    // the choice.
    index.ids_by_name["x.rb"] = 3;
    EXPECT_EQ(3u, mx::tree_file(mx::build_tree(index), "x.rb"));
}

}  // namespace
