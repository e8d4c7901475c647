#include "mx_builtins.h"

#include <algorithm>
#include <iterator>

namespace mx {

namespace {

// Generated from the interpreter build's list of the extensions it links in.
constexpr std::string_view kBuiltinLibraries[] = {
#include "mx_builtin_names.inc"
};

}  // namespace

bool is_builtin_library(std::string_view name) {
    if (name.ends_with(".so")) name.remove_suffix(3);
    return std::find(std::begin(kBuiltinLibraries), std::end(kBuiltinLibraries), name) !=
           std::end(kBuiltinLibraries);
}

std::string linked_in_feature_file(std::string_view feature) {
    if (!feature.ends_with(".so") || feature.starts_with('/')) return std::string();
    if (feature == "encdb.so" || feature == "trans/transdb.so")
        return "enc/" + std::string(feature);
    if (feature.starts_with("enc/") || is_builtin_library(feature)) return std::string(feature);
    return std::string();
}

}  // namespace mx
