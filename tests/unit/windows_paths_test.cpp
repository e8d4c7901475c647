// Windows' forms of tree paths and the system's search patterns, as the Windows build reads
// them: tables of paths and names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mx_windows_paths.h"

namespace {

TEST(WindowsPaths, RootedForms) {
    struct Case {
        const char* path;
        std::optional<std::string> slashed;
    };
    const std::vector<Case> cases = {
        {"/__moxel__/x.rb", "/__moxel__/x.rb"},
        {"C:/__moxel__/x.rb", "/__moxel__/x.rb"},
        {"z:\\__moxel__\\lib\\x.rb", "/__moxel__/lib/x.rb"},
        {"\\\\?\\C:\\__moxel__\\x.rb", "/__moxel__/x.rb"},
        {"\\__moxel__", "/__moxel__"},
        {"C:\\", "/"},
        // Runs of separators are one, so the slash form reads the same a second time: a prefix
        // after the prefix is no prefix, and a server's name is a directory's.
        {"C:\\__moxel__\\\\lib//x.rb", "/__moxel__/lib/x.rb"},
        {"\\\\?\\\\\\?\\\\\\x", "/?/x"},
        {"//?///?///main.rb", "/?/main.rb"},
        {"\\\\server\\share\\x", "/server/share/x"},
        {"C:\\\\", "/"},
        // Not rooted: relative, relative to a drive's working directory, empty.
        {"__moxel__/x.rb", std::nullopt},
        {"..\\__moxel__", std::nullopt},
        {"C:__moxel__\\x.rb", std::nullopt},
        {"C:", std::nullopt},
        {"", std::nullopt},
        // A drive is one letter.
        {"1:/__moxel__", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.slashed, mx::rooted_windows_path(c.path)) << c.path;
}

TEST(WindowsPaths, SearchPatterns) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"*", "x.txt", true},
        {"*", "", true},
        {"*.txt", "x.txt", true},
        {"*.txt", "x.TXT", true},
        {"*.TXT", "x.txt", true},
        {"*.txt", "x.txt.old", false},
        {"?.txt", "x.txt", true},
        {"?.txt", "xy.txt", false},
        {"?.txt", "\xC3\xBC.txt", true},  // "?" is one character, two bytes here
        {"??.txt", "\xC3\xBC.txt", false},
        {"x*y*z", "xaaybbz", true},
        {"x*y*z", "xaaybb", false},
        {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"x.txt", "x.txt", true},
        {"x.txt", "y.txt", false},
        {"\xC3\xBC.txt", "\xC3\x9C.txt", false},  // letter case aside for ASCII letters only
        {"", "", true},
        {"", "x", false},
        {"**", "x", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.matches, mx::search_pattern_matches(c.pattern, c.name))
            << c.pattern << " against " << c.name;
}

}  // namespace
