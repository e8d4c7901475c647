// The Ruby parts of the extension libraries that the launcher links in. Under ruby a script's
// `require "digest"` takes digest.rb, which loads digest.so and defines what the compiled part
// does not (Digest::MD5 by its name, Digest::SHA2...). The launcher links in the compiled part
// only, so a pack of listed entries brings the Ruby part along (linked_in_part_files.h), or
// says that it cannot. Pure logic on script texts.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mxpack {

struct LiteralRequire {
    size_t line = 0;  // 1-based
    std::string name;
    bool relative = false;  // require_relative
    bool operator==(const LiteralRequire&) const = default;
};

// The names that `text` requires by a plain string literal (`require "x"`, `require('x')`,
// `Kernel.require 'x'`, `require_relative "x"`), in order. Comment lines, comments after code,
// `=begin` blocks, what follows `__END__`, and literals with escapes or interpolation are left
// out.
std::vector<LiteralRequire> literal_requires(std::string_view text);

struct ScriptText {
    std::string file;  // as the user knows it: the source's path
    std::string_view text;
};

// A linked-in library whose Ruby part has its name, with the part's files as the interpreter
// installs them ("digest": "digest.rb", "digest/loader.rb", "digest/version.rb"): its compiled
// part requires some of them itself (psych.so requires "psych/syntax_error").
struct RubyPart {
    std::string library;
    std::vector<std::string> files;
};

struct UnpackedPart {
    std::string file;
    size_t line = 0;
    std::string library;  // as required: "digest"
};

// The first literal require (not relative) in `scripts` of each library of `with_part` (the
// linked-in libraries whose Ruby part has their name) whose NAME.rb is no entry of `entry_names`,
// at the root or below one of `load_directories`.
std::vector<UnpackedPart> unpacked_ruby_parts(const std::vector<ScriptText>& scripts,
                                              const std::set<std::string>& entry_names,
                                              const std::vector<std::string>& load_directories,
                                              const std::vector<std::string>& with_part);

}  // namespace mxpack
