// RubyGems inside a packed program's archive tree, apart from any I/O: when a program carries
// it, and where its gem home's files go. The tree's root is the gem home: a gem's files lie
// in "gems/NAME-VERSION/" already, and its gemspec goes to "specifications/".
#pragma once

#include <string>

#include "trace_report.h"

namespace mxpack {

// The tree name of the file that RubyGems requires at the end of its start for the defaults
// of the system it runs on; the packed program's own replaces the machine's.
inline constexpr const char* kGemDefaultsName = "rubygems/defaults/operating_system.rb";

// Its content: RubyGems' directories are the tree's, whatever the environment (GEM_HOME,
// GEM_PATH, GEM_SPEC_CACHE) or the home directory hold.
extern const char* const kGemDefaultsScript;

// True when a packed program carries RubyGems: it runs as a general program and either gems
// were packed whole (`gems_given`) or the traced run refers to RubyGems or activated a gem.
bool carries_rubygems(const RubyReport& trace, bool gems_given, bool program_semantics);

// The tree name of the gemspec of gem `full_name` (NAME-VERSION).
std::string gem_spec_name(const std::string& full_name);

// The tree name of a default gem's gemspec file `file_name` (NAME-VERSION.gemspec),
// which RubyGems reads at its start; "" for a file that is not a gemspec.
std::string default_spec_name(const std::string& file_name);

// The directory that belongs with a machinery file: "/x/rubygems" for "/x/rubygems.rb"; ""
// for a path that is not a ".rb" file.
std::string machinery_directory(const std::string& path);

}  // namespace mxpack
