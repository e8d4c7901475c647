// What the machine's ruby tells mxpack, apart from any I/O: the report of a traced run, or of
// a gem look-up, read from its bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tree_layout.h"

namespace mxpack {

// The report's records: each is its fields, every field followed by a NUL, and a further NUL
// ending the record (no field holds a NUL: they are paths and names).
std::vector<std::vector<std::string>> split_records(const std::string& bytes);

// A string-literal require in a packed file that names no file the traced ruby could load.
struct UnfoundRequire {
    std::string file;
    std::string line;
    std::string name;
    std::string gem;        // an installed gem, not active in the run, that holds it, or ""
    bool optional = false;  // "optunfound": a rescue of LoadError around it takes the miss
};

// How a traced program named a file it read: "argument" (one of its command-line arguments),
// "relative" (to the working directory) or "absolute" (as `__dir__`-based paths are).
struct ReadFile {
    std::string path;
    std::string how;
};

struct RubyReport {
    std::string script;                      // "script": the traced script's absolute path
    std::vector<std::string> preloaded;      // "before": loaded before the script ran
    std::vector<std::string> loaded;         // "file", "feature": loaded by the program, in order
    std::vector<std::string> roots;          // "root": the load path
    std::vector<std::string> library_roots;  // "libroot": the load path before the script ran
    std::vector<std::string> user_roots;     // "userroot": those of them RUBYLIB gave
    // "relative": FROM TO, a file and one its literal require_relative names
    std::vector<std::pair<std::string, std::string>> relative;
    std::vector<ReadFile> reads;              // "read": PATH HOW, files the program read
    std::vector<std::string> cwd_loads;       // "cwdload": files loaded from the working dir
    std::vector<std::string> absolute_loads;  // "absload": files `load`ed by absolute path
    // "dirref": FROM DIR, a directory the program's file FROM named with File.expand_path
    // from a path with ".." in it; "globbed": FROM PATH, a file its Dir.glob found
    std::vector<std::pair<std::string, std::string>> dir_refs;
    std::vector<std::pair<std::string, std::string>> globbed;
    std::vector<std::string> required;    // "required": found by following literal requires
    std::vector<UnfoundRequire> unfound;  // "unfound": FILE LINE NAME
    // "gem": NAME VERSION DIR REQUIRE-PATH..., with "gemext": NAME VERSION EXT-DIR EXT-TREE
    std::vector<GemInfo> gems;
    std::vector<std::string> missing;  // "missing": a gem that is not installed, and why
    // "gemfile": NAME-VERSION PATH, a file of a default gem in the standard library
    std::vector<std::pair<std::string, std::string>> gem_files;
    // "gemspec": NAME-VERSION PATH, the gemspec file of an installed gem that was
    // activated (or looked up), not a default one
    std::vector<std::pair<std::string, std::string>> gem_specs;
    // "machinery": the path of rubygems.rb, did_you_mean.rb or error_highlight.rb as loaded
    std::vector<std::string> machinery;
    // "defaultspecs": the directory of the default gems' gemspecs
    std::vector<std::string> default_spec_dirs;
    bool uses_rubygems = false;  // "rubygems": the program's code refers to RubyGems
    bool started = false;        // "started": the traced program began to run
    bool complete = false;       // "end": the report was written to its end
};

// Reads a report. Throws PackError for bytes that are not one (cut short, unknown records).
RubyReport read_report(const std::string& bytes);

// Adds to a traced run's report what a Ruby process that it started loaded and required: its
// script among the loaded files, its gems, their gemspecs and the gem machinery it loaded.
// The load path and the reads stay the traced program's.
void merge_child_report(RubyReport& into, const RubyReport& child);

}  // namespace mxpack
