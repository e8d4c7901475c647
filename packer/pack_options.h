// Command-line parsing of mxpack, apart from any I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mxpack {

// One archive entry as given on the command line: PATH or NAME=PATH.
struct EntryArg {
    std::string name;
    std::string path;
};

struct PackOptions {
    bool help = false;
    std::string list_path;  // --list EXE: list instead of packing
    std::string output;     // -o; empty: default_output_name()
    std::string core;       // --core; empty: mxcore beside mxpack
    bool compress = false;
    uint32_t kcode = 0;             // options word bits 0-1
    std::vector<EntryArg> entries;  // the startup script first
};

// Splits "NAME=PATH" (at the first "=") or takes PATH's base name as the name.
// Throws PackError for an empty name or path.
EntryArg parse_entry(const std::string& argument);

// Parses the arguments after the program name. Throws PackError for an unknown option, a
// missing option value, a bad --kcode, no startup script, or a duplicate entry name.
PackOptions parse_options(const std::vector<std::string>& args);

// The output name used without -o: the startup entry's base name without its extension
// ("app/main.rb" gives "main"); "a.out" when nothing is left.
std::string default_output_name(const std::string& startup_name);

// The help text.
const char* usage_text();

}  // namespace mxpack
