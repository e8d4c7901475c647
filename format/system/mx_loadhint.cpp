// Where the machine's own Ruby 3.1 looks for libraries: its load path without gems, then the
// require paths of its installed gems. Debian's layout here; RubyInstaller's on Windows.
#include "mx_loadhint.h"

#include <array>
#include <filesystem>
#include <span>
#include <system_error>

#include "mx_native.h"

namespace mx {

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 4> kWindowsLibraryDirectories = {
    "C:/Ruby31-x64/lib/ruby/site_ruby/3.1.0",
    "C:/Ruby31-x64/lib/ruby/vendor_ruby/3.1.0",
    "C:/Ruby31-x64/lib/ruby/3.1.0",
    "C:/Ruby31-x64/lib/ruby/3.1.0/x64-mingw-ucrt",
};
// Directories whose every subdirectory is an installed gem with its code in "lib".
constexpr std::array<const char*, 1> kWindowsGemDirectories = {
    "C:/Ruby31-x64/lib/ruby/gems/3.1.0/gems",
};
constexpr std::array<const char*, 8> kPosixLibraryDirectories = {
    "/usr/local/lib/site_ruby/3.1.0",
    "/usr/local/lib/x86_64-linux-gnu/site_ruby",
    "/usr/local/lib/site_ruby",
    "/usr/lib/ruby/vendor_ruby/3.1.0",
    "/usr/lib/x86_64-linux-gnu/ruby/vendor_ruby/3.1.0",
    "/usr/lib/ruby/vendor_ruby",
    "/usr/lib/ruby/3.1.0",
    "/usr/lib/x86_64-linux-gnu/ruby/3.1.0",
};
constexpr std::array<const char*, 5> kPosixGemDirectories = {
    "/usr/share/rubygems-integration/all/gems",
    "/usr/share/rubygems-integration/3.1.0/gems",
    "/usr/lib/x86_64-linux-gnu/rubygems-integration/3.1.0/gems",
    "/var/lib/gems/3.1.0/gems",
    "/usr/lib/ruby/gems/3.1.0/gems",
};
constexpr std::span<const char* const> kLibraryDirectories =
    kBuiltForWindows ? std::span<const char* const>(kWindowsLibraryDirectories)
                     : std::span<const char* const>(kPosixLibraryDirectories);
constexpr std::span<const char* const> kGemDirectories =
    kBuiltForWindows ? std::span<const char* const>(kWindowsGemDirectories)
                     : std::span<const char* const>(kPosixGemDirectories);

bool is_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The first of name.rb, name.so (or name itself when it has one of those endings) in `dir`.
std::string found_in(const fs::path& dir, std::string_view name) {
    const auto ends_with = [name](std::string_view ending) {
        return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
    };
    const std::string base = (dir / std::string(name)).generic_string();
    if (ends_with(".rb") || ends_with(".so")) return is_regular_file(base) ? base : "";
    for (const char* suffix : {".rb", ".so"}) {
        if (is_regular_file(base + suffix)) return base + suffix;
    }
    return "";
}

}  // namespace

std::string machine_library_for(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '.' || name[0] == '\\') return "";
    if (name.size() > 1 && name[1] == ':') return "";  // a drive letter: an absolute path
    for (const char* dir : kLibraryDirectories) {
        std::string path = found_in(dir, name);
        if (!path.empty()) return path;
    }
    for (const char* gems : kGemDirectories) {
        std::error_code error;
        for (fs::directory_iterator it(gems, error), end; !error && it != end;
             it.increment(error)) {
            std::string path = found_in(it->path() / "lib", name);
            if (!path.empty()) return path;
        }
    }
    return "";
}

}  // namespace mx
