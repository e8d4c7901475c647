// The literal requires mxpack reads in packed scripts, and which of them name a linked-in
// library whose Ruby part the pack lacks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "linked_in_parts.h"

namespace {

using Found = std::vector<mxpack::LiteralRequire>;
// Names the last field of an expected require_relative. Rows that leave it out expect the default,
// which stands for a plain require.
constexpr bool kRelative = true;

// Each case gives a whole script and the requires expected from it, in order, with lines counted
// from 1.
TEST(PackerLinkedInParts, LiteralRequiresOnLinesOfCode) {
    struct Case {
        const char* what;
        const char* text;
        Found found;
    };
    const std::vector<Case> cases = {
        {"double and single quotes",
         "require \"digest\"\nrequire 'socket'\n",
         {{1, "digest"}, {2, "socket"}}},
        {"parentheses, spaces, a receiver, after code",
         "x = 1; require( 'a/b' )\nKernel.require\t\"c\"\n",
         {{1, "a/b"}, {2, "c"}}},
        {"condition after the call", "require 'psych' if defined?(Psych)\n", {{1, "psych"}}},
        {"comment lines and comments after code",
         "# require 'a'\n  # require 'b'\nx # require 'c'\n",
         {}},
        {"inside strings", "x = \"require 'a'\"\ny = 'require \"b\"'\n", {}},
        {"a hash inside a string is no comment", "p '#'; require 'a'\n", {{1, "a"}}},
        {"require_relative",
         "require_relative 'a'\nrequire_relative(\"b/c\")\n",
         {{1, "a", kRelative}, {2, "b/c", kRelative}}},
        {"not the require call",
         "xrequire 'b'\nrequires 'c'\n:require\nrequire_relatives 'd'\n",
         {}},
        {"not plain literals",
         "require \"a#{b}\"\nrequire 'c\\'d'\nrequire name\nrequire \"\"\n",
         {}},
        {"block comments", "=begin\nrequire 'a'\n=end\nrequire 'b'\n=begins\n", {{4, "b"}}},
        {"nothing after __END__", "require 'a'\n__END__\nrequire 'b'\n", {{1, "a"}}},
        {"CR LF lines, no final line end", "require 'a'\r\nrequire 'b'", {{1, "a"}, {2, "b"}}},
        {"an unterminated literal", "require 'a\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.found, mxpack::literal_requires(c.text)) << c.what;
}

TEST(PackerLinkedInParts, OnlyLibrariesWhosePartIsNotPacked) {
    // Only libraries in this list can be reported, so the require of zlib gives nothing.
    const std::vector<std::string> with_part = {"digest", "digest/sha2", "socket", "psych"};
    const std::string main =
        "require 'digest'\nrequire 'zlib'\nrequire 'socket'\nrequire 'digest'\n";
    // "digest.so" names the compiled library itself and is not reported.
    const std::string lib = "require 'psych'\nrequire 'digest/sha2'\nrequire 'digest.so'\n";
    // The scripts carry their source paths, which the results repeat, while the next argument
    // lists names inside the pack.
    const std::vector<mxpack::ScriptText> scripts = {{"/src/main.rb", main}, {"/src/lib.rb", lib}};

    const auto parts = mxpack::unpacked_ruby_parts(scripts, {"main.rb", "lib.rb"}, {}, with_part);
    // Flattening each result to one string lets a failed comparison print file, line and library
    // together.
    std::vector<std::string> seen;
    for (const auto& part : parts)
        seen.push_back(part.file + ":" + std::to_string(part.line) + " " + part.library);
    // Results follow the order of the scripts and, within one, the order of lines.
    const std::vector<std::string> all = {"/src/main.rb:1 digest", "/src/main.rb:3 socket",
                                          "/src/lib.rb:1 psych", "/src/lib.rb:2 digest/sha2"};
    EXPECT_EQ(all, seen);

    // Packed at the root or in a load-path directory: nothing to say of it; in another
    // directory it is not what the require finds.
    const auto rest = mxpack::unpacked_ruby_parts(
        scripts, {"main.rb", "lib.rb", "digest.rb", "gems/p-1/lib/psych.rb", "x/socket.rb"},
        {"gems/p-1/lib"}, with_part);
    // Stops the test before the indexing below if the count is wrong.
    ASSERT_EQ(2u, rest.size());
    // x is not a load-path directory, so x/socket.rb does not satisfy the require.
    EXPECT_EQ("socket", rest[0].library);
    // Packing digest.rb covers digest alone, and digest/sha2 needs a file of its own.
    EXPECT_EQ("digest/sha2", rest[1].library);
}

}  // namespace
