// The entries an executable will hold and where each comes from, apart from any I/O: the
// collision rules of mxpack.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mx_archive_format.h"

namespace mxpack {

struct PlannedEntry {
    std::string name;                  // its path in the archive tree
    unsigned kind = mx::kEntryScript;  // an entry kind of mx_archive_format.h
    std::string source;  // the file it is read from (the directory, for directory kinds)
    std::string origin;  // how it came in: "command line", "trace", "gem NAME-VERSION", "--add"
    const char* content = nullptr;  // the bytes mxpack writes itself, then `source` names them
    std::string appended = {};      // text that follows the source's content in the entry
};

class EntryPlan {
  public:
    // Adds `entry`. The same name from the same source is taken once: the origins are joined,
    // and a script stays a script although another origin would store it as data; a directory
    // is taken once whatever its sources, as a load-path directory if one of them is. The same
    // name from another source throws PackError naming both.
    void add(const PlannedEntry& entry);

    // Whether an entry has the name `name`.
    bool has(const std::string& name) const { return by_name_.count(name) != 0; }

    // In the order added: the first is the startup script.
    const std::vector<PlannedEntry>& entries() const { return entries_; }

    // Renames the startup script to `name` unless it is no script, or another entry has that
    // name or lies below it; gives whether it did.
    bool rename_startup(const std::string& name);

    // Whether the tree carries RubyGems, which the launcher then loads before the script.
    bool carries_rubygems = false;

  private:
    std::vector<PlannedEntry> entries_;
    std::map<std::string, size_t> by_name_;
};

}  // namespace mxpack
