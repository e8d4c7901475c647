// Import rewriting of extension-module images, so that a module binds to the running launcher.
// Pure logic over a byte buffer: every offset derived from the image is checked against `size`,
// so no byte outside bytes[0, size) is ever read or written, whatever the image holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mx {

enum class ImageFormat { unknown, elf, pe };

// Tells the format by the first bytes: "\x7fELF" or "MZ".
ImageFormat image_format(const uint8_t* bytes, size_t size);

enum class RewriteStatus {
    ok,
    failed,      // malformed image, no import directory: the loader raises message 4
    no_room,     // a replacement name does not fit: message 5 (earlier changes stay)
    unresolved,  // an import to bind has no address: the loader's own failure (message 7)
};

// PE32 and PE32+: DLL names "mswin32-ruby16.dll", "mingw32-ruby16.dll", "cygwin-ruby16.dll",
// "ruby.exe", "x64-msvcrt-ruby310.dll" and "x64-ucrt-ruby310.dll" become `self_name`, "phi.so"
// becomes `phi_name` when that is not empty; imports of "rb_require"/"rb_f_require" from
// `self_name` become "mx_require"/"mx_f_require". A longer name goes to the free room at the end of
// the ".idata" section; an ".idata" section mapped with another RVA-to-offset difference than the
// import directory's offers no room.
RewriteStatus rewrite_pe_imports(uint8_t* bytes, size_t size, std::string_view self_name,
                                 std::string_view phi_name);

// The address of an export of the running executable: by `name`, or by `ordinal` when `name` is
// empty; 0 when it has none. `context` is what the caller of bind_pe_imports passed along.
// (A plain function: the interpreter's Windows headers define macros that <functional> uses.)
using ExportResolver = uint64_t (*)(std::string_view name, uint16_t ordinal, void* context);

// PE32 and PE32+: binds, in the file image, the imports of every descriptor that names `dll`
// (any letter case) as the system loader would: each address-table entry gets `resolve`'s
// address, and the descriptor leaves the import directory (the later ones move up), so the
// loader never looks for a DLL of that name. The address table holds no relocations, so the
// addresses stand wherever the image is mapped. unresolved, with the bytes untouched, when an
// import has no address; failed for a malformed image.
RewriteStatus bind_pe_imports(uint8_t* bytes, size_t size, std::string_view dll,
                              ExportResolver resolve, void* context = nullptr);

// ELF64: DT_NEEDED entries naming an interpreter library (libruby*.so*, any letter case) are
// taken out of the dynamic array, so the module binds to the interpreter that the running
// executable exports and no interpreter library file is looked for; undefined dynamic symbols
// "rb_require"/"rb_f_require" are renamed in the dynamic string table to
// "mx_require"/"mx_f_require". A "phi.so" entry is left to the system loader, which binds it
// to a loaded phi module by that module's own name. failed leaves the bytes untouched; it is the
// answer for a malformed image, when a name to change shares bytes with a string that must stay
// (the linker merges tails), and when a version requirement names the interpreter library (its
// entry could not go).
RewriteStatus rewrite_elf_imports(uint8_t* bytes, size_t size);

}  // namespace mx
