// Where a file of the machine goes in the archive tree, apart from any I/O: the naming rules
// for files found by a trace or taken from a gem.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mxpack {

// An installed gem as the machine's ruby describes it; paths absolute.
struct GemInfo {
    std::string name;
    std::string version;
    std::string dir;                         // Gem::Specification#full_gem_path
    std::vector<std::string> require_paths;  // full require paths
    // The directory of its compiled extensions, and its tree path as RubyGems derives it from
    // the gemspec ("extensions/PLATFORM/API/NAME-VERSION"); empty when it has none
    std::string extension_dir;
    std::string extension_tree;
};

// The directories of a gem and the tree paths they become: its own directory
// "gems/NAME-VERSION", its extension directory where its gemspec puts it, and each other
// require path outside them "gems/NAME-VERSION-extensions", with "-2", "-3"... for further
// ones.
std::vector<std::pair<std::string, std::string>> gem_directories(const GemInfo& gem);

// The tree paths of a gem's require paths: the load-path directory entries it needs.
std::vector<std::string> gem_load_directories(const GemInfo& gem);

struct TreeLayout {
    std::vector<std::string> roots;          // the load path, absolute, in search order
    std::vector<std::string> library_roots;  // the load path before the program ran
    std::vector<std::string> user_roots;     // those of them that RUBYLIB gave
    std::vector<GemInfo> gems;
    std::string program_dir;  // the program's own root directory, absolute
};

struct Placement {
    std::string name;      // the entry's path in the tree
    std::string load_dir;  // a load-path directory entry the file needs, or ""
    int gem = -1;          // the index of the gem it belongs to, or -1
};

// `path` without "." components, repeated or trailing "/", and with ".." taken back; "/" for
// the root. Relative paths stay relative.
std::string normal_path(const std::string& path);

// True when `path` is `dir` or lies below it (both normal and absolute); `rest` receives the
// part below ("" for `dir` itself).
bool path_within(const std::string& dir, const std::string& path, std::string* rest = nullptr);

// The tree path of the loaded file `path` (absolute): below "gems/NAME-VERSION" for a file of
// a gem (the longest gem directory); below the longest load-path root that holds it
// otherwise, except that a root inside the program's directory keeps the file's path
// below that directory and becomes a load-path directory entry, so require_relative and
// require both find it; below the program's directory for the program's other files.
// Throws PackError for a file under none of them.
Placement place_loaded_file(const TreeLayout& layout, const std::string& path);

// True for a file that the launcher has linked in and that is never packed: an extension
// library of `builtins` (names without ".so") or an encoding library ("enc/...").
bool is_linked_in(const std::string& tree_name, const std::vector<std::string>& builtins);

// True for a file of the gem machinery, which the packed program runs without: rubygems, and
// for a file the interpreter loaded before the script (`preloaded`) also the error-message
// helpers that start with it (did_you_mean, error_highlight).
bool is_gem_machinery(const std::string& tree_name, bool preloaded);

}  // namespace mxpack
