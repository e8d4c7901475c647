// Writes the starting corpus for the fuzz targets: small PE32 images (through the test image
// builder) and, when the packer's archive writer is compiled in, packed archives.
#include <cstdio>
#include <string>
#include <vector>

#include "../unit/pe_builder.h"
#ifdef TQ_WITH_PACKER
#include "mx_archive_writer.h"
#endif

namespace {

// Turns fixed recipes into numbered seed files: PE images go to the first directory as pe0, pe1
// and so on, archives to the second as archive0 onwards when the writer is compiled in. Both kinds
// are built in memory and pass through one writer, which replaces an existing file of the same
// name. The first failed write ends the run with exit code 1, leaving the later seeds unwritten.
// Both directories must exist beforehand.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and the close must succeed too, since buffered
    // bytes may reach the disk only here.
    return std::fclose(f) == 0 && ok;
}

std::vector<pe_test::PeRecipe> pe_recipes() {
    using namespace pe_test;
    // Five recipes are filled in by index and the wide one is appended, so the files are pe0 to
    // pe5.
    std::vector<PeRecipe> recipes(5);
    recipes[0].imports = {{"mswin32-ruby16.dll", {by_name("rb_require"), by_name("rb_f_require")}}};
    recipes[1].room = 160;
    recipes[1].imports = {
        {"kernel32.dll", {by_name("ExitProcess"), by_ordinal(3)}},
        {"RUBY.EXE", {by_name("rb_require")}},
        {"mingw32-ruby16.dll", {by_name("rb_f_require")}, Tables::first_thunk_only},
        {"phi.so", {by_name("phi_function")}}};
    recipes[2].import_section = ".rdata";
    recipes[2].extra_idata = true;
    recipes[2].imports = {{"cygwin-ruby16.dll", {by_name("rb_require")}, Tables::none}};
    recipes[3].import_directory = false;
    recipes[4].room = 0;
    // The two names differ only in case, so a case-insensitive comparison would take them for one.
    recipes[4].imports = {{"ruby.exe", {by_name("rb_require"), by_name("RB_require")}}};
    // PE32+ (x64): 8-byte lookup entries, ordinals by bit 63.
    PeRecipe wide;
    wide.wide = true;
    wide.imports = {{"x64-msvcrt-ruby310.dll", {by_name("rb_require"), by_ordinal(9)}},
                    {"ruby.exe", {by_name("rb_f_require")}}};
    recipes.push_back(wide);
    return recipes;
}

}  // namespace

// make_seeds PE_DIR ARCHIVE_DIR
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds PE_DIR ARCHIVE_DIR\n");
        return 2;
    }
    int n = 0;
    for (const pe_test::PeRecipe& recipe : pe_recipes())
        if (!write_file(std::string(argv[1]) + "/pe" + std::to_string(n++),
                        pe_test::build_pe(recipe).bytes))
            return 1;
#ifdef TQ_WITH_PACKER
    using mx::ArchiveEntry;
    auto text = [](const char* s) {
        return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s));
    };
    std::vector<std::vector<uint8_t>> archives = {
        mx::build_archive({"main.rb", text("require 'x'\n")},
                          {{"x.rb", text("puts 1\n")},
                           {"gdbm.so", pe_test::build_pe(pe_recipes()[0]).bytes},
                           {"empty.rb", {}}},
                          1700000000u, 3),
        mx::build_archive({"start.rb", text("")}, {}, 0, 0),
    };
    // Numbering restarts, so the first archive is archive0 however many images came before.
    n = 0;
    for (const auto& a : archives)
        if (!write_file(std::string(argv[2]) + "/archive" + std::to_string(n++), a)) return 1;
#else
    (void)argv;
#endif
    return 0;
}
