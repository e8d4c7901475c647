// Writes the starting corpus for the fuzz targets: small PE32 images (through the test image
// builder) and, when the packer's archive writer is compiled in, packed archives.
#include <cstdio>
#include <string>
#include <vector>

#include "../unit/pe_builder.h"
#ifdef TQ_WITH_PACKER
#include "archive_writer.h"
#endif

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<pe_test::PeSpec> pe_specs() {
    using namespace pe_test;
    std::vector<PeSpec> specs(5);
    specs[0].imports = {{"mswin32-ruby16.dll", {by_name("rb_require"), by_name("rb_f_require")}}};
    specs[1].room = 160;
    specs[1].imports = {{"kernel32.dll", {by_name("ExitProcess"), by_ordinal(3)}},
                        {"RUBY.EXE", {by_name("rb_require")}},
                        {"mingw32-ruby16.dll", {by_name("rb_f_require")}, Tables::first_thunk_only},
                        {"phi.so", {by_name("phi_function")}}};
    specs[2].import_section = ".rdata";
    specs[2].extra_idata = true;
    specs[2].imports = {{"cygwin-ruby16.dll", {by_name("rb_require")}, Tables::none}};
    specs[3].import_directory = false;
    specs[4].room = 0;
    specs[4].imports = {{"ruby.exe", {by_name("rb_require"), by_name("RB_require")}}};
    return specs;
}

}  // namespace

// make_seeds PE_DIR ARCHIVE_DIR
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds PE_DIR ARCHIVE_DIR\n");
        return 2;
    }
    int n = 0;
    for (const pe_test::PeSpec& spec : pe_specs())
        if (!write_file(std::string(argv[1]) + "/pe" + std::to_string(n++), pe_test::build_pe(spec).bytes))
            return 1;
#ifdef TQ_WITH_PACKER
    using mxpack::ArchiveEntry;
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); };
    std::vector<std::vector<uint8_t>> archives = {
        mxpack::build_archive({"main.rb", text("require 'x'\n")},
                              {{"x.rb", text("puts 1\n")}, {"gdbm.so", pe_test::build_pe(pe_specs()[0]).bytes},
                               {"empty.rb", {}}},
                              1700000000u, 3),
        mxpack::build_archive({"start.rb", text("")}, {}, 0, 0),
    };
    n = 0;
    for (const auto& a : archives)
        if (!write_file(std::string(argv[2]) + "/archive" + std::to_string(n++), a)) return 1;
#else
    (void)argv;
#endif
    return 0;
}
