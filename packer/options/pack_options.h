// Command-line parsing of mxpack, apart from any I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mx_native.h"

namespace mxpack {

// How a system writes the paths on a command line and names its executables.
using mx::kNativeRules;
using mx::kPosixRules;
using mx::kWindowsRules;
using mx::PathRules;

// One archive entry as given on the command line: PATH or NAME=PATH; for --add, SRC or
// SRC=NAME. `name` is the entry's path in the archive tree.
struct EntryArg {
    std::string name;
    std::string path;
    bool named = false;  // NAME was given, not taken from PATH
};

struct PackOptions {
    bool help = false;
    std::string list_path;   // --list EXE: list an executable's entries instead of packing
    bool list_plan = false;  // --list with packing inputs: show the entries, write nothing
    std::string output;      // -o; empty: default_output_name()
    std::string core;        // --core; empty: mxcore beside mxpack
    bool compress = false;
    uint32_t kcode = 3;                // options word bits 0-1: UTF-8 unless --kcode says otherwise
    bool program_semantics = true;     // options word bit 2, unless --semantics launcher
    std::vector<EntryArg> entries;     // without --trace the startup script first
    bool trace = false;                // --trace: run `command` and pack what it loads
    std::vector<std::string> command;  // after "--" with --trace: SCRIPT [ARGS...]
    std::string ruby = "ruby";         // --ruby: the interpreter that traces and finds gems
    std::vector<std::string> gems;     // --gem NAME, in the order given
    std::vector<EntryArg> adds;        // --add SRC[=NAME]: files or directory trees as data
};

// Splits "NAME=PATH" (at the first "=") or takes PATH's base name as the name; a NAME typed with
// the system's other separators gets "/" in their place. Throws PackError for an empty name or
// path, or a name that is no path inside the archive tree.
EntryArg parse_entry(const std::string& argument, const PathRules& rules = kNativeRules);

// Splits "SRC=NAME" (at the first "=") or takes SRC's base name (trailing separators ignored)
// as the name, as parse_entry() does. Throws PackError as parse_entry() does.
EntryArg parse_add(const std::string& argument, const PathRules& rules = kNativeRules);

// Parses the arguments after the program name. Throws PackError for an unknown option, a
// missing option value, a bad --kcode, no startup script, --trace without "-- SCRIPT", or a
// duplicate entry name among the entries given by name.
PackOptions parse_options(const std::vector<std::string>& args,
                          const PathRules& rules = kNativeRules);

// The output name used without -o: the startup entry's base name without its extension, with
// the system's executable suffix ("app/main.rb" gives "main", on Windows "main.exe"); "a.out"
// (on Windows "a.exe") when nothing is left.
std::string default_output_name(const std::string& startup_name,
                                const PathRules& rules = kNativeRules);

// The name a general program's startup script runs under when the output is `output`: the
// output's base name (without the system's executable suffix) in the startup entry's
// directory, so `File.basename($0)` names the program as its user knows it. The startup name
// itself when the output has no usable base name.
std::string startup_name_for_output(const std::string& startup_name, const std::string& output,
                                    const PathRules& rules = kNativeRules);

// The help text.
const char* usage_text();

}  // namespace mxpack
