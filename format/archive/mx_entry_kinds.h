// What a file's name makes it, for the packer (the entry kind it stores a file as) and for the
// launcher (how require takes a file it found): the one place where a name decides a kind.
// Header-only, so whatever links the archive writer needs nothing more.
#pragma once

#include <cstdint>
#include <string_view>

#include "mx_archive_format.h"
#include "mx_bytes.h"

namespace mx {

// The entry kind of a file by its name as written, letter case counting: kEntryModule for a
// name ending in ".so", kEntryScript for one ending in ".rb", and `otherwise` for any other:
// kEntryScript for a file named as code (on the command line, or loaded by a traced run),
// kEntryData for one file of a tree (a gem's, RubyGems').
inline uint8_t entry_kind_by_name(std::string_view name, uint8_t otherwise) {
    if (name.ends_with(".so")) return kEntryModule;
    if (name.ends_with(".rb")) return kEntryScript;
    return otherwise;
}

enum class FoundKind {
    script,        // last extension ".rb" (any letter case)
    module,        // ".so" or ".dll" (any letter case)
    unknown,       // any other text after the last "."
    no_extension,  // the path holds no "." at all
};

// How require takes a file it found, on the disk or as a data entry of the tree: by the text
// from the path's last "." (which may lie in a directory part) to its end, as the interpreter
// does, in any letter case and with Windows' ".dll" too.
inline FoundKind found_path_kind(std::string_view path) {
    using bounded::equals_ignoring_case;
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return FoundKind::no_extension;
    const std::string_view ext = path.substr(dot);
    if (equals_ignoring_case(ext, ".rb")) return FoundKind::script;
    if (equals_ignoring_case(ext, ".so") || equals_ignoring_case(ext, ".dll"))
        return FoundKind::module;
    return FoundKind::unknown;
}

}  // namespace mx
