// Name rules of require and of the module loader: candidate names (what a found path is by its
// extension is mx_entry_kinds.h's), the Init_ function of a feature, the phi feature, the self file
// name's cut. Pure logic over strings, no interpreter, so it can be tested on its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace mx {

// Appended to a requested name, in this order, to make its candidate names.
inline constexpr std::array<std::string_view, 4> kCandidateSuffixes = {"", ".rb", ".so", ".dll"};

// The last component of a path, as File.basename gives it: trailing "/" (and on Windows "\")
// are ignored, a path of only separators gives its first, an empty path gives "".
std::string_view path_base_name(std::string_view path);

// "Init_" + the feature's base name with its first ".so" or ".dll" that ends the name or a line
// removed (letter case counts, so "x.SO" keeps its ending).
std::string init_function_name(std::string_view feature);

// True when the feature's base name is "phi.so" in any letter case.
bool is_phi_feature(std::string_view feature);

// Copies the part of `path` after its last "/" (or on Windows "\") into buffer: at most `size`
// bytes, the rest of buffer[0, size) zero-filled when the name is shorter; a longer name is cut and
// gets no terminating zero. Returns buffer.
char* copy_file_name(std::string_view path, char* buffer, size_t size);

}  // namespace mx
