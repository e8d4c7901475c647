// Name rules of require and of the module loader.
#include "mx_loadnames.h"

#include <cstring>

#include "mx_bytes.h"
#include "mx_native.h"

namespace mx {

using bounded::equals_ignoring_case;

// Trailing separators are not part of the last component.
std::string_view path_base_name(std::string_view path) {
    if (path.empty()) return path;
    size_t end = path.find_last_not_of(kPathSeparators);
    if (end == std::string_view::npos) return path.substr(0, 1);
    std::string_view trimmed = path.substr(0, end + 1);
    size_t slash = trimmed.find_last_of(kPathSeparators);
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// Leftmost match of /(\.so|\.dll)$/, where "$" is the end of the name or a line feed.
std::string init_function_name(std::string_view feature) {
    std::string_view base = path_base_name(feature);
    std::string name = "Init_";
    for (size_t i = 0; i < base.size(); ++i) {
        for (std::string_view ending : {std::string_view(".so"), std::string_view(".dll")}) {
            if (base.substr(i, ending.size()) != ending) continue;
            size_t after = i + ending.size();
            if (after == base.size() || base[after] == '\n') {
                name.append(base.substr(0, i));
                name.append(base.substr(after));
                return name;
            }
        }
    }
    name.append(base);
    return name;
}

bool is_phi_feature(std::string_view feature) {
    return equals_ignoring_case(path_base_name(feature), "phi.so");
}

// No directory part: the text after the last separator, whatever it holds.
char* copy_file_name(std::string_view path, char* buffer, size_t size) {
    size_t slash = path.find_last_of(kPathSeparators);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t n = name.size() < size ? name.size() : size;
    if (n > 0) std::memcpy(buffer, name.data(), n);
    if (n < size) std::memset(buffer + n, 0, size - n);
    return buffer;
}

}  // namespace mx
