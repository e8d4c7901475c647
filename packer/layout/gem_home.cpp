// RubyGems inside the archive tree.
#include "gem_home.h"

namespace mxpack {

bool carries_rubygems(const RubyReport& trace, bool gems_given, bool program_semantics) {
    if (!program_semantics) return false;
    return gems_given || trace.uses_rubygems || !trace.gem_specs.empty();
}

std::string gem_spec_name(const std::string& full_name) {
    return "specifications/" + full_name + ".gemspec";
}

std::string default_spec_name(const std::string& file_name) {
    const std::string suffix = ".gemspec";
    if (file_name.size() <= suffix.size() || file_name.find('/') != std::string::npos ||
        file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    return "specifications/default/" + file_name;
}

std::string machinery_directory(const std::string& path) {
    if (path.size() <= 3 || path.compare(path.size() - 3, 3, ".rb") != 0) return "";
    return path.substr(0, path.size() - 3);
}

}  // namespace mxpack
