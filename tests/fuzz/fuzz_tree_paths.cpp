// Fuzz target: the archive tree's path resolution on hostile paths ("..", repeated slashes,
// NUL bytes, very long names). The first line of the input is a path to resolve; the others
// name entries of an archive whose tree it is resolved in. A path never leaves the root by
// "..", resolves to the same place when given again in its resolved form, and every entry with
// a clean name is found under its name, its parents in the tree (a name that is both a file
// and another's directory stands as one of the two).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mx_archive.h"
#include "mx_archive_writer.h"
#include "mx_tree.h"
#include "mx_tree_lookup.h"
#include "mx_windows_paths.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_path(std::string_view path) {
    const std::optional<std::string> normal = mx::normalised_absolute(path);
    check(normal.has_value() == (!path.empty() && path.front() == '/'));
    if (normal) {
        check(!normal->empty() && normal->front() == '/');
        check(normal->find("//") == std::string::npos);
        check(normal->find("/./") == std::string::npos &&
              normal->find("/../") == std::string::npos);
        check(*normal == "/" ||
              (!normal->ends_with("/") && !normal->ends_with("/.") && !normal->ends_with("/..")));
        check(mx::normalised_absolute(*normal) == normal);
    }
    const std::optional<std::string> relative = mx::tree_relative(path);
    if (!relative) return;
    check(relative->empty() || mx::is_tree_name(*relative));
    check(mx::tree_relative(mx::tree_path(*relative)) == relative);
}

// Windows' forms: a rooted one reads as a slash path, and reading it again changes nothing.
void check_windows_path(std::string_view path) {
    const std::optional<std::string> slashed = mx::rooted_windows_path(path);
    if (!slashed) return;
    check(!slashed->empty() && slashed->front() == '/');
    check(slashed->find('\\') == std::string::npos);
    check(mx::rooted_windows_path(*slashed) == slashed);
}

// The plain recursive reading of a search pattern, for ASCII: what the linear walk must agree
// with.
bool reference_match(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*')
        return reference_match(pattern.substr(1), name) ||
               (!name.empty() && reference_match(pattern, name.substr(1)));
    if (name.empty()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (pattern.front() != '?' && fold(pattern.front()) != fold(name.front())) return false;
    return reference_match(pattern.substr(1), name.substr(1));
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

void check_search_pattern(std::string_view pattern, std::string_view name) {
    const bool matches = mx::search_pattern_matches(pattern, name);
    check(mx::search_pattern_matches("*", name));
    if (pattern.find_first_of("*?") == std::string_view::npos && pattern == name) check(matches);
    if (is_ascii(pattern) && is_ascii(name) && pattern.size() <= 12 && name.size() <= 24)
        check(matches == reference_match(pattern, name));
}

// A directory's listing: "." and ".." first, then nodes of the tree of the kind it says.
void check_listing(const mx::ArchiveTree& tree, const std::string& relative) {
    const std::vector<mx::TreeListingEntry> listing = mx::tree_listing(tree, relative);
    check(listing.size() >= 2 && listing[0].name == "." && listing[1].name == "..");
    check(listing[0].relative == relative);
    for (size_t i = 2; i < listing.size(); ++i) {
        const mx::TreeNode node = mx::tree_node(tree, listing[i].relative);
        check(node == (listing[i].directory ? mx::TreeNode::directory : mx::TreeNode::file));
        check(listing[i].file.id == mx::tree_file(tree, listing[i].relative));
    }
}

// The walk the file calls use: a node it finds is one of the tree's, found again by its own
// path; a path it sends to the system is absolute and normalised; a path inside the root
// lands, taken relative to the root's directory, where the absolute one does.
void check_lookup(const mx::ArchiveTree& tree, std::string_view path) {
    const mx::TreeLookup found = mx::lookup_tree_path(tree, path);
    switch (found.where) {
        case mx::TreeLookup::Where::file:
        case mx::TreeLookup::Where::directory: {
            const bool directory = found.where == mx::TreeLookup::Where::directory;
            check(mx::tree_node(tree, found.relative) ==
                  (directory ? mx::TreeNode::directory : mx::TreeNode::file));
            // The entry it hands over is the one the file's own name gives.
            check(found.file.id == mx::tree_file(tree, found.relative));
            const mx::TreeLookup again = mx::lookup_tree_path(tree, mx::tree_path(found.relative));
            check(again.where == found.where && again.relative == found.relative);
            break;
        }
        case mx::TreeLookup::Where::error:
            check(found.error == ENOENT || found.error == ENOTDIR || found.error == ENAMETOOLONG);
            break;
        case mx::TreeLookup::Where::outside:
            check(found.system_path.empty() || found.system_path.front() == '/');
            check(found.system_path.find("//") == std::string::npos);
            break;
    }
    constexpr std::string_view kInRoot = "/__moxel__/";
    if (path.starts_with(kInRoot) && found.error != ENAMETOOLONG) {
        const std::string root;
        std::string_view rest = path.substr(kInRoot.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const mx::TreeLookup from_root = mx::lookup_tree_path(tree, rest, &root);
        check(from_root.where == found.where && from_root.relative == found.relative &&
              from_root.error == found.error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t line_end = input.find('\n');
    const std::string_view path = input.substr(0, line_end);
    check_path(path);
    check_windows_path(path);

    std::vector<mx::ArchiveEntry> others;
    std::vector<std::string> names;
    for (size_t at = line_end;
         at != std::string_view::npos && at < input.size() && others.size() < 64;) {
        const size_t next = input.find('\n', at + 1);
        std::string name(input.substr(
            at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
        at = next;
        bool known = false;
        for (const std::string& n : names) known = known || n == name;
        if (known || name == "main.rb" || !mx::entry_name_problem(name).empty()) continue;
        names.push_back(name);
        others.push_back({name, {'x'}, 1});
    }
    std::vector<uint8_t> archive;
    try {
        archive = mx::build_archive({"main.rb", {'p'}, 1}, others, 0, 0);
    } catch (...) {
        return 0;  // names the tree keeps apart from files: a file where a directory stands
    }
    mx::ArchiveIndex index;
    check(mx::index_archive(archive.data(), archive.size(), index).status == mx::IndexStatus::ok);
    const mx::ArchiveTree tree = mx::build_tree(index);
    for (const std::string& name : names) {
        const uint32_t id = mx::entry_id(index, name);
        check(id != 0);
        if (!mx::is_tree_name(name)) continue;
        const uint32_t found = mx::tree_file(tree, name);
        check(found == 0 || found == id);  // 0: the name is also a directory of the tree
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            check(mx::tree_node(tree, std::string_view(name).substr(0, slash)) !=
                  mx::TreeNode::none);
        const std::optional<std::string> back = mx::tree_relative(mx::tree_path(name));
        check(back && *back == name);
    }
    const std::optional<std::string> relative = mx::tree_relative(path);
    if (relative && mx::tree_node(tree, *relative) == mx::TreeNode::directory) {
        check(mx::tree_children(tree, *relative) != nullptr);
        check_listing(tree, *relative);
    }
    check_listing(tree, "");
    if (!names.empty()) check_search_pattern(path, names.front());
    check_lookup(tree, path);
    return 0;
}
