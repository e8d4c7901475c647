// mxpack's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_error.h"
#include "pack_options.h"

namespace {

using Args = std::vector<std::string>;

TEST(PackerOptions, EntryForms) {
    struct Case {
        const char* arg;
        const char* name;
        const char* path;
    };
    for (const Case& c :
         {Case{"main.rb", "main.rb", "main.rb"},
          Case{"src/app/main.rb", "main.rb", "src/app/main.rb"},
          Case{"amrita/cc.rb=lib/amrita/cc.rb", "amrita/cc.rb", "lib/amrita/cc.rb"},
          Case{"x.rb=a=b", "x.rb", "a=b"}, Case{"/abs/gdbm.so", "gdbm.so", "/abs/gdbm.so"}}) {
        const mxpack::EntryArg entry = mxpack::parse_entry(c.arg);
        EXPECT_EQ(entry.name, c.name) << c.arg;
        EXPECT_EQ(entry.path, c.path) << c.arg;
    }
    for (const char* bad : {"=x.rb", "x.rb=", "dir/", ""})
        EXPECT_THROW(mxpack::parse_entry(bad), mxpack::PackError) << bad;
}

TEST(PackerOptions, ParsesAllOptions) {
    const mxpack::PackOptions options = mxpack::parse_options(
        {"-o", "out", "--core=c", "--compress", "--kcode", "sjis", "m.rb", "n=lib/n.rb"});
    EXPECT_EQ(options.output, "out");
    EXPECT_EQ(options.core, "c");
    EXPECT_TRUE(options.compress);
    EXPECT_EQ(options.kcode, 2u);
    ASSERT_EQ(options.entries.size(), 2u);
    EXPECT_EQ(options.entries[0].name, "m.rb");
    EXPECT_EQ(options.entries[1].name, "n");

    struct Kcode {
        const char* arg;
        uint32_t bits;
    };
    for (const Kcode& k : {Kcode{"--kcode=none", 0}, Kcode{"--kcode=euc", 1},
                           Kcode{"--kcode=sjis", 2}, Kcode{"--kcode=utf8", 3}})
        EXPECT_EQ(mxpack::parse_options({k.arg, "m.rb"}).kcode, k.bits) << k.arg;

    EXPECT_EQ(mxpack::parse_options({"-oout", "m.rb"}).output, "out");
    EXPECT_EQ(mxpack::parse_options({"--", "-weird.rb"}).entries[0].name, "-weird.rb");
    EXPECT_EQ(mxpack::parse_options({"--list", "exe"}).list_path, "exe");
    EXPECT_TRUE(mxpack::parse_options({"--help"}).help);
}

TEST(PackerOptions, RefusesBadCommandLines) {
    const std::vector<Args> cases = {
        {},      // no startup script
        {"-o"},  // missing value
        {"m.rb", "--core"},
        {"--kcode", "latin1", "m.rb"},
        {"--kcode=", "m.rb"},
        {"--frobnicate", "m.rb"},
        {"m.rb", "lib/m.rb"},  // duplicate entry name
        {"m.rb", "x.rb", "m.rb=other.rb"},
        {"--list", "exe", "m.rb"},  // --list takes no entries
        {"--compress"},
    };
    for (const Args& args : cases) {
        std::string joined;
        for (const std::string& arg : args) joined += arg + " ";
        EXPECT_THROW(mxpack::parse_options(args), mxpack::PackError) << joined;
    }
}

TEST(PackerOptions, DefaultOutputName) {
    struct Case {
        const char* startup;
        const char* output;
    };
    for (const Case& c :
         {Case{"main.rb", "main"}, Case{"app/TONQUILL.rb", "TONQUILL"}, Case{"tool", "tool"},
          Case{"a.b.rb", "a.b"}, Case{".rb", ".rb"}, Case{"..", "a.out"}, Case{"x/", "a.out"}})
        EXPECT_EQ(mxpack::default_output_name(c.startup), c.output) << c.startup;
}

}  // namespace
