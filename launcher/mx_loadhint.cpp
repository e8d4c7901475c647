// Where Debian's Ruby 3.1 looks for libraries: its load path without gems, then the require
// paths of gems installed by Debian's packages, by gem install, and locally.
#include "mx_loadhint.h"

#include <glob.h>
#include <sys/stat.h>

#include <array>
#include <vector>

namespace mx {

namespace {

constexpr std::array<const char*, 8> kLibraryDirectories = {
    "/usr/local/lib/site_ruby/3.1.0",
    "/usr/local/lib/x86_64-linux-gnu/site_ruby",
    "/usr/local/lib/site_ruby",
    "/usr/lib/ruby/vendor_ruby/3.1.0",
    "/usr/lib/x86_64-linux-gnu/ruby/vendor_ruby/3.1.0",
    "/usr/lib/ruby/vendor_ruby",
    "/usr/lib/ruby/3.1.0",
    "/usr/lib/x86_64-linux-gnu/ruby/3.1.0",
};

constexpr std::array<const char*, 5> kGemLibraryPatterns = {
    "/usr/share/rubygems-integration/all/gems/*/lib",
    "/usr/share/rubygems-integration/3.1.0/gems/*/lib",
    "/usr/lib/x86_64-linux-gnu/rubygems-integration/3.1.0/gems/*/lib",
    "/var/lib/gems/3.1.0/gems/*/lib",
    "/usr/lib/ruby/gems/3.1.0/gems/*/lib",
};

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The first of name.rb, name.so (or name itself when it has one of those endings) in `dir`.
std::string found_in(const std::string& dir, std::string_view name) {
    const auto ends_with = [name](std::string_view ending) {
        return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
    };
    const std::string base = dir + "/" + std::string(name);
    if (ends_with(".rb") || ends_with(".so")) return is_regular_file(base) ? base : "";
    for (const char* suffix : {".rb", ".so"}) {
        if (is_regular_file(base + suffix)) return base + suffix;
    }
    return "";
}

std::vector<std::string> gem_library_directories() {
    std::vector<std::string> dirs;
    for (const char* pattern : kGemLibraryPatterns) {
        glob_t found{};
        if (glob(pattern, GLOB_ONLYDIR | GLOB_NOSORT, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) dirs.emplace_back(found.gl_pathv[i]);
        }
        globfree(&found);
    }
    return dirs;
}

}  // namespace

std::string machine_library_for(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '.') return "";
    for (const char* dir : kLibraryDirectories) {
        std::string path = found_in(dir, name);
        if (!path.empty()) return path;
    }
    for (const std::string& dir : gem_library_directories()) {
        std::string path = found_in(dir, name);
        if (!path.empty()) return path;
    }
    return "";
}

}  // namespace mx
