// mxpack's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack_error.h"
#include "pack_options.h"

namespace {

using Args = std::vector<std::string>;

// Without "=" the entry's name is the last component of the path and the path stays as typed. With
// "=" the name stands on the left and the file on the right.
TEST(PackerOptions, EntryForms) {
    struct Case {
        const char* arg;
        const char* name;
        const char* path;
    };
    // "x.rb=a=b" shows that the split is at the first "=": the name is "x.rb", and the file's path
    // "a=b" may hold further ones.
    for (const Case& c :
         {Case{"main.rb", "main.rb", "main.rb"},
          Case{"src/app/main.rb", "main.rb", "src/app/main.rb"},
          Case{"amrita/cc.rb=lib/amrita/cc.rb", "amrita/cc.rb", "lib/amrita/cc.rb"},
          Case{"x.rb=a=b", "x.rb", "a=b"}, Case{"/abs/gdbm.so", "gdbm.so", "/abs/gdbm.so"}}) {
        const mxpack::EntryArg entry = mxpack::parse_entry(c.arg);
        EXPECT_EQ(entry.name, c.name) << c.arg;
        EXPECT_EQ(entry.path, c.path) << c.arg;
    }
    // In turn: an empty name, an empty path, a directory that leaves no file name, and nothing at
    // all.
    for (const char* bad : {"=x.rb", "x.rb=", "dir/", ""})
        EXPECT_THROW(mxpack::parse_entry(bad), mxpack::PackError) << bad;
}

// Mixes the ways to give a value: as the next argument ("-o", "out"), after "=" ("--core=c"), and
// as the next argument of a long option ("--kcode", "sjis").
TEST(PackerOptions, ParsesAllOptions) {
    const mxpack::PackOptions options = mxpack::parse_options(
        {"-o", "out", "--core=c", "--compress", "--kcode", "sjis", "m.rb", "n=lib/n.rb"});
    EXPECT_EQ(options.output, "out");
    EXPECT_EQ(options.core, "c");
    EXPECT_TRUE(options.compress);
    EXPECT_EQ(options.kcode, 2u);
    ASSERT_EQ(options.entries.size(), 2u);
    // Entries keep the order of the command line. The second is named exactly "n"; no extension is
    // taken over from lib/n.rb.
    EXPECT_EQ(options.entries[0].name, "m.rb");
    EXPECT_EQ(options.entries[1].name, "n");

    struct Kcode {
        const char* arg;
        uint32_t bits;
    };
    // The four accepted names and their numbers; RefusesBadCommandLines checks that another name,
    // or an empty one, throws instead of falling back to a default.
    for (const Kcode& k : {Kcode{"--kcode=none", 0}, Kcode{"--kcode=euc", 1},
                           Kcode{"--kcode=sjis", 2}, Kcode{"--kcode=utf8", 3}})
        EXPECT_EQ(mxpack::parse_options({k.arg, "m.rb"}).kcode, k.bits) << k.arg;

    // Program semantics are the default, so the flag is true with no option given and turns false
    // for "launcher".
    EXPECT_TRUE(mxpack::parse_options({"m.rb"}).program_semantics);
    EXPECT_TRUE(mxpack::parse_options({"--semantics=program", "m.rb"}).program_semantics);
    EXPECT_FALSE(mxpack::parse_options({"--semantics", "launcher", "m.rb"}).program_semantics);

    // A short option may also carry its value directly, as in "-oout". After "--" an argument is
    // an entry even when it starts with a dash, which is how "-weird.rb" can be packed.
    EXPECT_EQ(mxpack::parse_options({"-oout", "m.rb"}).output, "out");
    EXPECT_EQ(mxpack::parse_options({"--", "-weird.rb"}).entries[0].name, "-weird.rb");
    EXPECT_EQ(mxpack::parse_options({"--list", "exe"}).list_path, "exe");
    EXPECT_TRUE(mxpack::parse_options({"--help"}).help);
}

TEST(PackerOptions, TraceGemAddAndDefaults) {
    // With --trace the first "--" ends mxpack's own arguments and starts the traced command. The
    // second "--" therefore belongs to that command and must reach it unchanged, as must "-x",
    // which mxpack would otherwise read as an option.
    const mxpack::PackOptions traced = mxpack::parse_options(
        {"--trace", "-o", "out", "--gem", "kramdown", "--gem=rouge", "--add", "data",
         "--add=/usr/share/kramdown=gems/k/data", "--ruby", "/opt/ruby", "extra.rb=x.rb", "--",
         "/usr/bin/kramdown", "--", "-x", "doc.md"});
    EXPECT_TRUE(traced.trace);
    EXPECT_EQ(traced.command, (Args{"/usr/bin/kramdown", "--", "-x", "doc.md"}));
    EXPECT_EQ(traced.gems, (Args{"kramdown", "rouge"}));
    // --add is written SOURCE=NAME, the reverse of an entry's NAME=PATH, so
    // "/usr/share/kramdown=gems/k/data" has its name on the right. Without "=" the name is the
    // last component of the source.
    ASSERT_EQ(traced.adds.size(), 2u);
    EXPECT_EQ(traced.adds[0].name, "data");
    EXPECT_EQ(traced.adds[0].path, "data");
    EXPECT_EQ(traced.adds[1].name, "gems/k/data");
    EXPECT_EQ(traced.adds[1].path, "/usr/share/kramdown");
    EXPECT_EQ(traced.ruby, "/opt/ruby");
    ASSERT_EQ(traced.entries.size(), 1u);  // with --trace, entries are all extra
    EXPECT_EQ(traced.entries[0].name, "extra.rb");
    EXPECT_EQ(traced.kcode, 3u) << "UTF-8 unless --kcode says otherwise";
    // Without --ruby the interpreter is the plain command name "ruby".
    EXPECT_EQ(mxpack::parse_options({"m.rb"}).ruby, "ruby");

    struct AddCase {
        const char* arg;
        const char* name;
        const char* path;
    };
    // The trailing slash of "data/" is dropped from the name but kept in the path, which stays as
    // the user typed it.
    for (const AddCase& c : {AddCase{"data/", "data", "data/"},
                             AddCase{"/a/b/words.txt", "words.txt", "/a/b/words.txt"},
                             AddCase{"x=lib/x.txt", "lib/x.txt", "x"}}) {
        const mxpack::EntryArg add = mxpack::parse_add(c.arg);
        EXPECT_EQ(add.name, c.name) << c.arg;
        EXPECT_EQ(add.path, c.path) << c.arg;
    }
    // The name must be a non-empty relative path without "..". "/", "." and ".." are refused
    // because their last component gives no usable name.
    for (const char* bad : {"/", "=x", "x=", "x=/abs", "x=a/../b", ".", ".."})
        EXPECT_THROW(mxpack::parse_add(bad), mxpack::PackError) << bad;
}

// "--list EXE" alone lists an executable; with anything to pack, --list shows the plan.
TEST(PackerOptions, ListForms) {
    struct Case {
        Args args;
        const char* list_path;
        bool plan;
    };
    // A lone argument beside --list is the executable to list, before or after it. A second entry,
    // or another option such as -o, --add or --trace, turns --list into a request for the plan and
    // leaves list_path empty.
    const std::vector<Case> cases = {
        {{"--list", "exe"}, "exe", false},
        {{"exe", "--list"}, "exe", false},
        {{"--list=exe"}, "exe", false},
        {{"--list", "m.rb", "n.rb"}, "", true},
        {{"--list", "-o", "x", "m.rb"}, "", true},
        {{"--list", "--add", "d", "m.rb"}, "", true},
        {{"--list", "--trace", "--", "m.rb"}, "", true},
        {{"m.rb"}, "", false},
    };
    for (const Case& c : cases) {
        const mxpack::PackOptions options = mxpack::parse_options(c.args);
        // Every case has at least one argument, so front() is valid; an empty case added here
        // would break the message.
        EXPECT_EQ(options.list_path, c.list_path) << c.args.front();
        EXPECT_EQ(options.list_plan, c.plan) << c.args.front();
    }
}

TEST(PackerOptions, RefusesBadCommandLines) {
    // Most rows spoil one thing in an otherwise complete command line, so "m.rb" is there to rule
    // out a missing startup script as the cause. {"--compress"} is the reverse: a valid option
    // with nothing to pack.
    const std::vector<Args> cases = {
        {},      // no startup script
        {"-o"},  // missing value
        {"m.rb", "--core"},
        {"--kcode", "latin1", "m.rb"},
        {"--kcode=", "m.rb"},
        {"--semantics", "ruby", "m.rb"},
        {"--semantics=", "m.rb"},
        {"-o", "", "m.rb"},
        {"--list", ""},
        {"--frobnicate", "m.rb"},
        {"m.rb", "lib/m.rb"},  // duplicate entry name
        {"m.rb", "x.rb", "m.rb=other.rb"},
        {"--list=exe", "m.rb"},  // --list=EXE takes nothing else
        {"--list=exe", "--list"},
        {"--trace", "m.rb"},  // --trace without "-- SCRIPT"
        {"--trace", "--"},
        {"--add", "=x", "m.rb"},
        {"--add", "src=../up", "m.rb"},
        {"--gem=", "m.rb"},
        {"--ruby=", "m.rb"},
        {"/abs.rb=x.rb"},  // names are paths inside the tree
        {"a//b.rb=x.rb"},
        {"a/./b.rb=x.rb"},
        {"../b.rb=x.rb"},
        {"--compress"},
    };
    for (const Args& args : cases) {
        // The arguments are joined so that a failure shows the whole command line.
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
    // Directories and one final ".rb" are dropped, so "a.b.rb" gives "a.b". ".rb" stays whole
    // because nothing would be left of it, and a path without a usable file name falls back to
    // "a.out".
    for (const Case& c :
         {Case{"main.rb", "main"}, Case{"app/TONQUILL.rb", "TONQUILL"}, Case{"tool", "tool"},
          Case{"a.b.rb", "a.b"}, Case{".rb", ".rb"}, Case{"..", "a.out"}, Case{"x/", "a.out"}})
        EXPECT_EQ(mxpack::default_output_name(c.startup), c.output) << c.startup;
}

// A general program's startup script takes the output's name, in its own directory; on
// Windows without the ".exe" the output has.
TEST(PackerOptions, StartupNameForOutput) {
    struct Case {
        const char* startup;
        const char* output;
        mxpack::PathRules rules;
        const char* name;
    };
    // For "bin/tool" and "/tmp/out/mytool" the directory "bin/" comes from the script and "mytool"
    // from the output. An ending such as ".bin" stays. ".exe" goes under Windows rules, in any
    // letter case, unless nothing would remain. An output without a file name, "out/" or "..",
    // leaves the startup name unchanged.
    for (const Case& c : {
             Case{"main.rb", "tool", mxpack::kPosixRules, "tool"},
             Case{"bin/tool", "/tmp/out/mytool", mxpack::kPosixRules, "bin/mytool"},
             Case{"main.rb", "dir/tool.bin", mxpack::kPosixRules, "tool.bin"},
             Case{"main.rb", "tool.exe", mxpack::kPosixRules, "tool.exe"},
             Case{"main.rb", "C:\\bin\\Tool.EXE", mxpack::kWindowsRules, "Tool"},
             Case{"main.rb", ".exe", mxpack::kWindowsRules, ".exe"},
             Case{"main.rb", "out/", mxpack::kPosixRules, "main.rb"},
             Case{"main.rb", "..", mxpack::kPosixRules, "main.rb"},
         })
        EXPECT_EQ(c.name, mxpack::startup_name_for_output(c.startup, c.output, c.rules))
            << c.output;
}

// Windows' command lines: a backslash separates directories in every path typed, and never
// reaches an archive name; executables end in ".exe".
TEST(PackerOptions, WindowsPaths) {
    struct Case {
        const char* arg;
        const char* name;
        const char* path;
    };
    // Both separators count under Windows rules, even mixed in one path. The name comes out with
    // "/", while the path keeps the backslashes as typed.
    for (const Case& c :
         {Case{"src\\main.rb", "main.rb", "src\\main.rb"},
          Case{"C:\\app\\lib/x.rb", "x.rb", "C:\\app\\lib/x.rb"},
          Case{"lib\\helper.rb=src\\lib\\helper.rb", "lib/helper.rb", "src\\lib\\helper.rb"}}) {
        const mxpack::EntryArg entry = mxpack::parse_entry(c.arg, mxpack::kWindowsRules);
        EXPECT_EQ(entry.name, c.name) << c.arg;
        EXPECT_EQ(entry.path, c.path) << c.arg;
    }
    // On POSIX systems a backslash is an ordinary character of a file name.
    EXPECT_EQ(mxpack::parse_entry("src\\main.rb", mxpack::kPosixRules).name, "src\\main.rb");
    EXPECT_EQ(mxpack::parse_add("a\\b", mxpack::kPosixRules).name, "a\\b");
    // Any number of trailing backslashes is dropped before the name is taken, so the doubled ones
    // after "words" do no harm.
    for (const Case& c : {Case{"assets\\data.txt", "data.txt", "assets\\data.txt"},
                          Case{"assets\\", "assets", "assets\\"},
                          Case{"C:\\data\\words\\\\", "words", "C:\\data\\words\\\\"},
                          Case{"in\\x.txt=data\\x.txt", "data/x.txt", "in\\x.txt"}}) {
        const mxpack::EntryArg add = mxpack::parse_add(c.arg, mxpack::kWindowsRules);
        EXPECT_EQ(add.name, c.name) << c.arg;
        EXPECT_EQ(add.path, c.path) << c.arg;
    }
    // Names are checked with backslashes counted as separators, so parent, empty and absolute
    // components are refused just as with "/".
    for (const char* bad : {"src\\", "..\\x.rb=x.rb", "a\\\\b.rb=x.rb", "\\abs.rb=x.rb"})
        EXPECT_THROW(mxpack::parse_entry(bad, mxpack::kWindowsRules), mxpack::PackError) << bad;
    for (const char* bad : {"\\", "x=a\\..\\b", "x=\\abs"})
        EXPECT_THROW(mxpack::parse_add(bad, mxpack::kWindowsRules), mxpack::PackError) << bad;

    // The rules given to parse_options reach both entries and --add. An option may also follow an
    // entry, as --add does here.
    const mxpack::PackOptions options = mxpack::parse_options(
        {"-o", "out\\app.exe", "src\\main.rb", "--add", "assets\\data.txt"}, mxpack::kWindowsRules);
    EXPECT_EQ(options.output, "out\\app.exe");
    ASSERT_EQ(options.entries.size(), 1u);
    EXPECT_EQ(options.entries[0].name, "main.rb");
    ASSERT_EQ(options.adds.size(), 1u);
    EXPECT_EQ(options.adds[0].name, "data.txt");
    // Two paths to files of one name are one entry name twice.
    EXPECT_THROW(mxpack::parse_options({"a\\m.rb", "b/m.rb"}, mxpack::kWindowsRules),
                 mxpack::PackError);
}

TEST(PackerOptions, WindowsDefaultOutputName) {
    struct Case {
        const char* startup;
        const char* output;
    };
    // Same derivation as on POSIX with ".exe" added at the end; the fallback becomes "a.exe"
    // instead of "a.out.exe".
    for (const Case& c : {Case{"main.rb", "main.exe"}, Case{"app/TONQUILL.rb", "TONQUILL.exe"},
                          Case{"tool", "tool.exe"}, Case{"a.b.rb", "a.b.exe"}, Case{"..", "a.exe"},
                          Case{"x/", "a.exe"}})
        EXPECT_EQ(mxpack::default_output_name(c.startup, mxpack::kWindowsRules), c.output)
            << c.startup;
}

}  // namespace
