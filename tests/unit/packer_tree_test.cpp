// Where mxpack puts the files of a traced run or a gem in the archive tree, which files it
// leaves to the launcher, how it reads the machine's ruby's reports, and when two entries
// collide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry_plan.h"
#include "mx_entry_kinds.h"
#include "pack_error.h"
#include "program_layout.h"
#include "trace_report.h"
#include "tree_layout.h"

namespace {

using mxpack::GemInfo;
using mxpack::TreeLayout;

// normal_path works on the text alone: none of these paths needs to exist, and the placement tests
// rely on the same folding of ".." and doubled slashes.
TEST(PackerTree, NormalPaths) {
    struct Case {
        const char* path;
        const char* normal;
    };
    // An absolute path cannot climb above "/", so "/.." is "/". A relative one keeps the ".." it
    // cannot resolve: in "a/../../b" the first cancels "a" and the second stays, giving "../b". An
    // empty path becomes ".".
    for (const Case& c :
         {Case{"/a/b/../c", "/a/c"}, Case{"/a//b/./", "/a/b"}, Case{"/..", "/"}, Case{"/", "/"},
          Case{"a/../../b", "../b"}, Case{"./x", "x"}, Case{"", "."}, Case{"/a/b/..", "/a"}})
        EXPECT_EQ(mxpack::normal_path(c.path), c.normal) << c.path;
    // Receives the part below the directory, without a leading slash. The argument is optional, as
    // the lib64 check leaves it out.
    std::string rest;
    EXPECT_TRUE(mxpack::path_within("/usr/lib", "/usr/lib/x.rb", &rest));
    EXPECT_EQ(rest, "x.rb");
    // "/usr/lib" is a prefix of "/usr/lib64/x.rb" as text but not as a directory; the match must
    // end at a slash.
    EXPECT_FALSE(mxpack::path_within("/usr/lib", "/usr/lib64/x.rb"));
    // "/" already ends in the separator, so it needs care not to look for a second one or to cut
    // the first letter of "x".
    EXPECT_TRUE(mxpack::path_within("/", "/x", &rest));
    EXPECT_EQ(rest, "x");
}

// Its one load directory lies inside the gem's own directory, so the files keep their places below
// gems/kramdown-2.4.0.
const GemInfo kKramdown{"kramdown", "2.4.0", "/gems/kramdown-2.4.0", {"/gems/kramdown-2.4.0/lib"}};
// Two of its load directories, /ext and /ext2, lie outside the gem's directory. They test the
// separate "-extensions" names, numbered from the second on.
const GemInfo kNative{
    "nat", "1.0", "/gems/nat-1.0", {"/gems/nat-1.0/lib", "/ext/nat-1.0", "/ext2/nat-1.0"}};

// A layout whose roots overlap on purpose: one standard library root lies inside another, a gem's
// lib is also a root, and "/home" holds the whole program. "/home" must stay last, because
// PlacesLoadedFiles removes it with pop_back. The order of the gems matters too, since the
// expected gem numbers are indexes into this list.
TreeLayout sample_layout() {
    TreeLayout layout;
    layout.roots = {"/home/u/app/lib",
                    "/usr/lib/ruby/vendor_ruby",
                    "/usr/lib/ruby/3.1.0",
                    "/usr/lib/x86_64-linux-gnu/ruby/3.1.0",
                    "/usr/lib/ruby/3.1.0/sub",
                    "/gems/kramdown-2.4.0/lib",
                    "/home"};
    layout.gems = {kKramdown, kNative};
    layout.program_dir = "/home/u/app";
    return layout;
}

// Checks which owner wins when several directories hold a file. A gem's directories come before
// the roots, and the program's directory before a broader root above it.
TEST(PackerTree, PlacesLoadedFiles) {
    struct Case {
        const char* path;
        const char* name;
        const char* load_dir;
        int gem;
    };
    // A gem value of -1 means that no gem holds the file. load_dir is set where a root inside the
    // program's directory holds it: /home/u/app/lib/helper.rb keeps the name "lib/helper.rb" and
    // reports "lib", so that directory can go on the load path, while data/w.rb has no such root.
    const std::vector<Case> cases = {
        // the standard library: below its root, the longest that holds it
        {"/usr/lib/ruby/3.1.0/json/common.rb", "json/common.rb", "", -1},
        {"/usr/lib/ruby/3.1.0/sub/x.rb", "x.rb", "", -1},
        {"/usr/lib/x86_64-linux-gnu/ruby/3.1.0/etc.so", "etc.so", "", -1},
        {"/usr/lib/ruby/3.1.0/../3.1.0/set.rb", "set.rb", "", -1},
        // a gem: below gems/NAME-VERSION, although its lib is also a root
        {"/gems/kramdown-2.4.0/lib/kramdown.rb", "gems/kramdown-2.4.0/lib/kramdown.rb", "", 0},
        {"/gems/kramdown-2.4.0/data/t.html", "gems/kramdown-2.4.0/data/t.html", "", 0},
        {"/ext/nat-1.0/nat.so", "gems/nat-1.0-extensions/nat.so", "", 1},
        {"/ext2/nat-1.0/b.so", "gems/nat-1.0-extensions-2/b.so", "", 1},
        // the program's own files: below its directory; a root inside it is a load-path entry
        {"/home/u/app/lib/helper.rb", "lib/helper.rb", "lib", -1},
        {"/home/u/app/data/w.rb", "data/w.rb", "", -1},
        // a broad root above the program's directory does not take the program's files
        {"/home/other/x.rb", "other/x.rb", "", -1},
    };
    const TreeLayout layout = sample_layout();
    for (const Case& c : cases) {
        const mxpack::Placement place = mxpack::place_loaded_file(layout, c.path);
        EXPECT_EQ(place.name, c.name) << c.path;
        EXPECT_EQ(place.load_dir, c.load_dir) << c.path;
        EXPECT_EQ(place.gem, c.gem) << c.path;
    }
    // Without "/home" no root is left to catch stray files under it, so a file outside the
    // program, the gems and the roots has no place and must throw.
    TreeLayout bare = layout;
    bare.roots.pop_back();
    EXPECT_EQ(mxpack::place_loaded_file(bare, "/home/u/app/x.rb").name, "x.rb");
    // The last path is the program's directory itself: it lies in no directory that could give it
    // a name.
    for (const char* outside : {"/opt/x.rb", "/home/u/other.rb", "/home/u/app"})
        EXPECT_THROW(mxpack::place_loaded_file(bare, outside), mxpack::PackError) << outside;
}

// The program's directory grows from the script's to hold the program's own files, never up to
// "/" or over the standard library; library files and files below the load path do not count.
// The places a program's own files name above themselves widen its root, within bounds.
TEST(PackerTree, WidenedProgramDirectory) {
    TreeLayout layout;
    layout.library_roots = {"/usr/lib/ruby/3.1.0", "/s/tool/lib"};
    layout.user_roots = {"/s/tool/lib"};
    struct Case {
        const char* program;
        std::vector<std::pair<std::string, std::string>> places;
        const char* widened;
    };
    const std::vector<Case> cases = {
        // File.expand_path("..", __dir__) from the program's file: its parent
        {"/s/test/racc", {{"/s/test/racc/case.rb", "/s/test"}}, "/s/test"},
        // a glob two levels up: there; one over a RUBYLIB directory too
        {"/s/test/ruby", {{"/s/test/ruby/t.rb", "/s/lib/net"}}, "/s"},
        // three levels up, "/", the home directory: no
        {"/h/u/a/b/c", {{"/h/u/a/b/c/t.rb", "/h/x"}}, "/h/u/a/b/c"},
        {"/p", {{"/p/t.rb", "/etc"}}, "/p"},
        {"/h/u/app", {{"/h/u/app/t.rb", "/h/u/.config"}}, "/h/u/app"},
        // over the interpreter's own library: no
        {"/usr/lib/ruby/x", {{"/usr/lib/ruby/x/t.rb", "/usr/lib/ruby"}}, "/usr/lib/ruby/x"},
        // a place named by a library's file, not the program's: no
        {"/s/test/racc", {{"/s/tool/lib/envutil.rb", "/s/test"}}, "/s/test/racc"},
        // a place reached from a file that the first widening took in
        {"/s/a/b", {{"/s/a/c/t.rb", "/s/d"}, {"/s/a/b/t.rb", "/s/a/c"}}, "/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mxpack::widened_program_directory(layout, c.program, c.places, "/h/u"), c.widened)
            << c.program << " " << c.places.front().second;
}

// A RUBYLIB directory whose files are packed keeps its place beside the program's files: the
// program's directory grows to hold it, within the same bounds, so the library is no longer laid
// over the program at the tree's root.
TEST(PackerTree, ProgramDirectoryWithLibraries) {
    TreeLayout layout;
    layout.library_roots = {"/usr/lib/ruby/3.1.0", "/s/tool/lib", "/s/test/lib",
                            "/h/u/rlib",           "/opt/r/lib",  "/usr/lib/ruby/x/lib"};
    layout.user_roots = {"/s/tool/lib", "/s/test/lib", "/h/u/rlib", "/opt/r/lib",
                         "/usr/lib/ruby/x/lib"};
    struct Case {
        const char* program;
        std::vector<std::string> files;
        const char* widened;
    };
    const std::vector<Case> cases = {
        // the racc tests: tool/lib beside test/, one level up
        {"/s/test", {"/s/tool/lib/test/unit.rb", "/s/test/lib/envutil.rb"}, "/s"},
        // two levels up, from test/ruby
        {"/s/test/ruby", {"/s/tool/lib/test/unit.rb"}, "/s"},
        // a directory nothing was loaded from: no
        {"/s/test", {"/s/test/lib/envutil.rb", "/usr/lib/ruby/3.1.0/set.rb"}, "/s/test"},
        // three levels up, the home directory, "/": no
        {"/s/a/b/c", {"/s/tool/lib/x.rb"}, "/s/a/b/c"},
        {"/h/u/app", {"/h/u/rlib/x.rb"}, "/h/u/app"},
        {"/p", {"/opt/r/lib/x.rb"}, "/p"},
        // over the interpreter's own library: no
        {"/usr/lib/ruby/app", {"/usr/lib/ruby/x/lib/y.rb"}, "/usr/lib/ruby/app"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mxpack::program_directory_with_libraries(layout, c.program, c.files, "/h/u"),
                  c.widened)
            << c.program << " " << c.files.front();
}

TEST(PackerTree, ProgramDirectory) {
    TreeLayout layout;
    layout.library_roots = {"/usr/lib/ruby/3.1.0", "/usr/lib/ruby/vendor_ruby", "/home/u/rlib",
                            "/s/tool/lib", "/s/test/lib"};
    layout.user_roots = {"/s/tool/lib", "/s/test/lib"};  // from RUBYLIB
    layout.roots = layout.library_roots;
    layout.roots.push_back("/opt/plugins");
    layout.gems = {kKramdown};
    struct Case {
        const char* startup_dir;
        std::vector<std::string> files;
        const char* program_dir;
        std::vector<std::string> outside;
        std::vector<std::string> own = {};  // reached through require_relative
    };
    const std::vector<Case> cases = {
        // bin/ beside lib/: their parent, whichever order the files came in
        {"/p/tool/bin", {"/p/tool/lib/tool.rb", "/p/tool/lib/tool/x.rb"}, "/p/tool", {}},
        {"/p/tool/bin", {"/p/tool/lib/a/b/c.rb", "/p/tool/lib/d.rb"}, "/p/tool", {}},
        // files below the script's directory leave it as it is
        {"/p/app", {"/p/app/lib/a.rb", "/p/app/a.rb"}, "/p/app", {}},
        // libraries and gems are no part of the program
        {"/p/app", {"/usr/lib/ruby/3.1.0/set.rb", "/gems/kramdown-2.4.0/lib/k.rb"}, "/p/app", {}},
        // up to "/": outside, unless a load-path directory takes it as a library
        {"/p/app", {"/q/x.rb", "/opt/plugins/y.rb", "/p/lib/z.rb"}, "/p", {"/q/x.rb"}},
        // over a library directory: outside
        {"/home/u/app", {"/home/u/other/x.rb"}, "/home/u/app", {"/home/u/other/x.rb"}},
        // a library directory that holds the script's does not make its files libraries
        {"/usr/lib/ruby/vendor_ruby/t/bin",
         {"/usr/lib/ruby/vendor_ruby/t/lib/t.rb"},
         "/usr/lib/ruby/vendor_ruby/t",
         {}},
        {"/", {"/a.rb"}, "/", {}},
        // a RUBYLIB directory's file that the program reaches relative to its own files keeps
        // its place beside them; one it requires by name stays a library
        {"/s/test/csv",
         {"/s/tool/lib/test/unit.rb", "/s/test/lib/ofs.rb", "/s/test/ruby/ut_eof.rb"},
         "/s/test",
         {},
         {"/s/test/lib/ofs.rb", "/s/test/ruby/ut_eof.rb"}},
        {"/s/test/csv", {"/s/test/lib/envutil.rb", "/s/tool/lib/test/unit.rb"}, "/s/test/csv", {}},
        // the interpreter's own library is never widened over, reached or not
        {"/usr/lib/ruby/x",
         {"/usr/lib/ruby/3.1.0/set.rb"},
         "/usr/lib/ruby/x",
         {},
         {"/usr/lib/ruby/3.1.0/set.rb"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> outside;
        EXPECT_EQ(mxpack::program_directory(layout, c.startup_dir, c.files, c.own, outside),
                  c.program_dir)
            << c.startup_dir << " " << c.files.front();
        EXPECT_EQ(outside, c.outside) << c.startup_dir << " " << c.files.front();
    }
    EXPECT_TRUE(mxpack::is_library_file(layout, "/p", "/usr/lib/ruby/3.1.0/json/common.rb"));
    EXPECT_TRUE(mxpack::is_library_file(layout, "/p", "/gems/kramdown-2.4.0/data/x"));
    EXPECT_FALSE(mxpack::is_library_file(layout, "/p", "/p/lib/a.rb"));
    EXPECT_FALSE(mxpack::is_library_file(layout, "/home/u/rlib/app", "/home/u/rlib/app/a.rb"));
}

TEST(PackerTree, PlacesReadFiles) {
    // Adds a library root to its own copy of the layout; the others get a fresh one from
    // sample_layout.
    TreeLayout layout = sample_layout();
    layout.library_roots = {"/usr/lib/ruby/3.1.0"};
    struct Case {
        const char* path;
        const char* how;
        const char* name;  // "" for a file left on the disk
        const char* note;  // the start of the note then
    };
    // How the file was named decides as much as where it lies. /home/u/app/in.txt is inside the
    // program's directory but came as an argument, so it is input for that run and stays on the
    // disk. Files named absolutely are packed when the program, a gem or the standard library
    // holds them.
    const std::vector<Case> cases = {
        {"/home/u/app/VERSION", "absolute", "VERSION", ""},
        {"/home/u/app/templates/a.erb", "absolute", "templates/a.erb", ""},
        {"/gems/kramdown-2.4.0/data/t.html", "absolute", "gems/kramdown-2.4.0/data/t.html", ""},
        {"/usr/lib/ruby/3.1.0/unicode/data.txt", "absolute", "unicode/data.txt", ""},
        {"/home/u/app/in.txt", "argument", "", "'/home/u/app/in.txt' was read from the working"},
        {"/work/Tasks", "relative", "", "'/work/Tasks' was read from the working directory"},
        {"/etc/tool.conf", "absolute", "",
         "'/etc/tool.conf' lies outside the program's directory '/home/u/app'"},
    };
    for (const Case& c : cases) {
        const mxpack::ReadPlacement place = mxpack::place_read_file(layout, {c.path, c.how});
        EXPECT_EQ(place.name, c.name) << c.path;
        // The note is compared up to the length given in the table, so its ending can change
        // freely. For a packed file this compares nothing; the next check covers that case.
        EXPECT_EQ(place.note.substr(0, std::string(c.note).size()), c.note) << c.path;
        // Exactly one of name and note is filled: a file is either packed or left with a reason.
        EXPECT_EQ(place.name.empty(), !place.note.empty()) << c.path;
    }
}

TEST(PackerTree, GemDirectories) {
    // Load directories are given as names in the archive tree, in the order of the gem's own list,
    // since that order decides which file a require finds first.
    EXPECT_EQ(mxpack::gem_load_directories(kKramdown),
              (std::vector<std::string>{"gems/kramdown-2.4.0/lib"}));
    EXPECT_EQ(mxpack::gem_load_directories(kNative),
              (std::vector<std::string>{"gems/nat-1.0/lib", "gems/nat-1.0-extensions",
                                        "gems/nat-1.0-extensions-2"}));
    // The gem's own directory is a load directory here, so it maps to "gems/flat-2" with nothing
    // after it, and the repeated lib appears once.
    const GemInfo flat{"flat", "2", "/g/flat-2", {"/g/flat-2", "/g/flat-2/lib", "/g/flat-2/lib"}};
    EXPECT_EQ(mxpack::gem_load_directories(flat),
              (std::vector<std::string>{"gems/flat-2", "gems/flat-2/lib"}));
}

TEST(PackerTree, LeavesLinkedInLibrariesAndGemMachineryOut) {
    const std::vector<std::string> builtins = {"json/ext/parser", "zlib", "monitor"};
    for (const char* name :
         {"json/ext/parser.so", "zlib.so", "monitor.so", "enc/euc_jp.so", "enc/trans/japanese.so"})
        EXPECT_TRUE(mxpack::is_linked_in(name, builtins)) << name;
    for (const char* name : {"monitor.rb", "zlib", "json/ext/generator.so", "x/zlib.so", "enc.so"})
        EXPECT_FALSE(mxpack::is_linked_in(name, builtins)) << name;

    for (bool preloaded : {true, false}) {
        EXPECT_TRUE(mxpack::is_gem_machinery("rubygems.rb", preloaded));
        EXPECT_TRUE(mxpack::is_gem_machinery("rubygems/specification.rb", preloaded));
        EXPECT_FALSE(mxpack::is_gem_machinery("rubygems_plugin.rb", preloaded));
        EXPECT_FALSE(mxpack::is_gem_machinery("monitor.rb", preloaded));
        EXPECT_FALSE(mxpack::is_gem_machinery("rbconfig.rb", preloaded));
    }
    // Loaded by the program itself, the error helpers are the program's own choice.
    EXPECT_TRUE(mxpack::is_gem_machinery("did_you_mean/formatter.rb", true));
    EXPECT_TRUE(mxpack::is_gem_machinery("error_highlight.rb", true));
    EXPECT_FALSE(mxpack::is_gem_machinery("did_you_mean.rb", false));

    EXPECT_EQ(mx::entry_kind_by_name("a/b.so", mx::kEntryData), 2u);
    EXPECT_EQ(mx::entry_kind_by_name("a/b.rb", mx::kEntryData), 1u);
    EXPECT_EQ(mx::entry_kind_by_name("a/b.rb.txt", mx::kEntryData), 3u);
    EXPECT_EQ(mx::entry_kind_by_name("VERSION", mx::kEntryData), 3u);
}

// A NUL after each field and another after the record. A record without fields would be a lone
// NUL, which read_report refuses.
std::string record(std::vector<std::string> fields) {
    std::string out;
    for (const std::string& field : fields) out += field + '\0';
    return out + '\0';
}

TEST(PackerTree, ReadsReports) {
    // One record of nearly every kind, several of them repeated. /app/lib/a.rb comes both as
    // "file" and as "feature"; both feed the loaded list, which must hold it once. "unfound" has
    // an optional last field, the gem that would provide the name.
    const std::string bytes =
        record({"script", "/app/main.rb"}) + record({"before", "/usr/lib/ruby/3.1.0/monitor.rb"}) +
        record({"before", "thread.rb"}) + record({"file", "/app/lib/a.rb"}) +
        record({"feature", "/app/lib/a.rb"}) + record({"feature", "/usr/x/etc.so"}) +
        record({"root", "/usr/lib/ruby/3.1.0"}) +
        record({"gem", "kramdown", "2.4.0", "/g/kramdown-2.4.0", "/g/kramdown-2.4.0/lib"}) +
        record({"gem", "bare", "1", "/g/bare-1"}) + record({"missing", "nope"}) +
        record({"gemfile", "csv-3.2.2", "/usr/lib/ruby/3.1.0/csv.rb"}) +
        record({"libroot", "/usr/lib/ruby/3.1.0"}) + record({"read", "/app/VERSION", "absolute"}) +
        record({"read", "/w/in.txt", "argument"}) + record({"cwdload", "/w/Tasks.rb"}) +
        record({"absload", "/etc/app.rb"}) + record({"required", "/usr/lib/ruby/3.1.0/set.rb"}) +
        record({"unfound", "/app/main.rb", "12", "nope"}) +
        record({"unfound", "/app/main.rb", "14", "prime", "prime"}) + record({"end"});
    const mxpack::RubyReport report = mxpack::read_report(bytes);
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(report.script, "/app/main.rb");
    EXPECT_EQ(report.preloaded,
              (std::vector<std::string>{"/usr/lib/ruby/3.1.0/monitor.rb", "thread.rb"}));
    EXPECT_EQ(report.loaded, (std::vector<std::string>{"/app/lib/a.rb", "/usr/x/etc.so"}));
    EXPECT_EQ(report.roots, (std::vector<std::string>{"/usr/lib/ruby/3.1.0"}));
    ASSERT_EQ(report.gems.size(), 2u);
    // Fields after the gem's directory are its load directories. There may be none, as for "bare",
    // which is still a valid record.
    EXPECT_EQ(report.gems[0].require_paths, (std::vector<std::string>{"/g/kramdown-2.4.0/lib"}));
    EXPECT_TRUE(report.gems[1].require_paths.empty());
    EXPECT_EQ(report.missing, (std::vector<std::string>{"nope"}));
    ASSERT_EQ(report.gem_files.size(), 1u);
    EXPECT_EQ(report.gem_files[0].first, "csv-3.2.2");
    EXPECT_EQ(report.gem_files[0].second, "/usr/lib/ruby/3.1.0/csv.rb");
    EXPECT_EQ(report.library_roots, (std::vector<std::string>{"/usr/lib/ruby/3.1.0"}));
    ASSERT_EQ(report.reads.size(), 2u);
    EXPECT_EQ(report.reads[1].path, "/w/in.txt");
    EXPECT_EQ(report.reads[1].how, "argument");
    EXPECT_EQ(report.cwd_loads, (std::vector<std::string>{"/w/Tasks.rb"}));
    EXPECT_EQ(report.absolute_loads, (std::vector<std::string>{"/etc/app.rb"}));
    EXPECT_EQ(report.required, (std::vector<std::string>{"/usr/lib/ruby/3.1.0/set.rb"}));
    ASSERT_EQ(report.unfound.size(), 2u);
    EXPECT_EQ(report.unfound[0].line, "12");
    EXPECT_EQ(report.unfound[0].name, "nope");
    // A miss without a known gem leaves the field empty rather than failing.
    EXPECT_EQ(report.unfound[0].gem, "");
    EXPECT_EQ(report.unfound[1].gem, "prime");

    // The closing "end" record shows that ruby finished its report. Without it the records still
    // parse, but complete stays false, so a caller can tell a run that was cut short. An empty
    // report is likewise read without an error.
    EXPECT_FALSE(mxpack::read_report(record({"script", "/a"})).complete);
    EXPECT_TRUE(mxpack::read_report("").roots.empty());
    // The explicit lengths keep the NULs: built from a plain literal, the first string would stop
    // after "script". Its 9 bytes are "script", one NUL and "/a", with no closing NULs.
    const std::vector<std::string> bad = {
        std::string("script\0/a", 9),              // cut inside a record
        std::string("\0", 1),                      // an empty record
        record({"script"}),                        // a field short
        record({"gem", "a", "1"}),                 // a gem without its directory
        record({"weird", "x"}),                    // unknown
        record({"end"}) + record({"root", "/x"}),  // after the end
        record({"read", "/x"}),                    // a read without how it was named
        record({"unfound", "/x", "1"}),            // a miss without its name
    };
    for (const std::string& bytes_ : bad)
        EXPECT_THROW(mxpack::read_report(bytes_), mxpack::PackError) << bytes_;
}

// Every record of one path or of two fields lands in its own list, a path once, a pair as often
// as it comes; with a field more or less it is refused.
TEST(PackerTree, ReadsListedRecordsByTag) {
    using Paths = std::vector<std::string>;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* tag;
        Paths mxpack::RubyReport::*list;
    } paths[] = {
        {"before", &mxpack::RubyReport::preloaded},
        {"file", &mxpack::RubyReport::loaded},
        {"feature", &mxpack::RubyReport::loaded},
        {"root", &mxpack::RubyReport::roots},
        {"libroot", &mxpack::RubyReport::library_roots},
        {"userroot", &mxpack::RubyReport::user_roots},
        {"cwdload", &mxpack::RubyReport::cwd_loads},
        {"absload", &mxpack::RubyReport::absolute_loads},
        {"required", &mxpack::RubyReport::required},
        {"machinery", &mxpack::RubyReport::machinery},
        {"defaultspecs", &mxpack::RubyReport::default_spec_dirs},
    };
    for (const auto& kind : paths) {
        const mxpack::RubyReport report = mxpack::read_report(
            record({kind.tag, "/a"}) + record({kind.tag, "/b"}) + record({kind.tag, "/a"}));
        EXPECT_EQ(report.*kind.list, (Paths{"/a", "/b"})) << kind.tag;
        EXPECT_THROW(mxpack::read_report(record({kind.tag})), mxpack::PackError) << kind.tag;
        EXPECT_THROW(mxpack::read_report(record({kind.tag, "/a", "/b"})), mxpack::PackError)
            << kind.tag;
    }
    const struct {
        const char* tag;
        Pairs mxpack::RubyReport::*list;
    } pairs[] = {
        {"relative", &mxpack::RubyReport::relative}, {"dirref", &mxpack::RubyReport::dir_refs},
        {"globbed", &mxpack::RubyReport::globbed},   {"gemfile", &mxpack::RubyReport::gem_files},
        {"gemspec", &mxpack::RubyReport::gem_specs},
    };
    for (const auto& kind : pairs) {
        const mxpack::RubyReport report =
            mxpack::read_report(record({kind.tag, "/a", "x"}) + record({kind.tag, "/a", "x"}) +
                                record({kind.tag, "/b", "y"}));
        EXPECT_EQ(report.*kind.list, (Pairs{{"/a", "x"}, {"/a", "x"}, {"/b", "y"}})) << kind.tag;
        EXPECT_THROW(mxpack::read_report(record({kind.tag, "/a"})), mxpack::PackError) << kind.tag;
        EXPECT_THROW(mxpack::read_report(record({kind.tag, "/a", "x", "y"})), mxpack::PackError)
            << kind.tag;
    }
}

// An entry is its name in the tree, its kind, its source and its origin. Equal name and source
// merge into one entry; equal name and different source is a collision.
TEST(PackerTree, CollisionsNameBothSources) {
    mxpack::EntryPlan plan;
    // Eight adds leave four entries. The second a.rb appends its origin, the third adds nothing
    // because "trace" is already there. x.rb arrives as data, kind 3, then as a script, kind 1,
    // and the script wins, since code that was loaded must be packed as code.
    plan.add({"app", 1, "/src/app", "trace"});
    plan.add({"lib/a.rb", 1, "/src/lib/a.rb", "trace"});
    plan.add({"lib/a.rb", 1, "/src/lib/a.rb", "command line"});  // same source: once
    plan.add({"lib/a.rb", 1, "/src/lib/a.rb", "trace"});
    plan.add({"gems/g-1/x.rb", 3, "/g/x.rb", "gem g-1"});
    plan.add({"gems/g-1/x.rb", 1, "/g/x.rb", "trace"});  // loaded as code: a script
    plan.add({"gems/g-1/lib", 4, "/g/lib", "load path"});
    plan.add({"gems/g-1/lib", 4, "/g/lib", "load path"});
    ASSERT_EQ(plan.entries().size(), 4u);
    EXPECT_EQ(plan.entries()[0].name, "app");
    EXPECT_EQ(plan.entries()[1].origin, "trace, command line");
    EXPECT_EQ(plan.entries()[2].kind, 1u);
    EXPECT_EQ(plan.entries()[2].origin, "gem g-1, trace");

    // A try block instead of EXPECT_THROW, because the message is checked too. FAIL returns from
    // the test, so a collision taken by mistake does not go on to spoil the later counts.
    try {
        plan.add({"lib/a.rb", 3, "/data/a.rb", "--add"});
        FAIL() << "a collision was taken";
    } catch (const mxpack::PackError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("'lib/a.rb'"), std::string::npos) << text;
        EXPECT_NE(text.find("/src/lib/a.rb"), std::string::npos) << text;
        EXPECT_NE(text.find("/data/a.rb"), std::string::npos) << text;
        // The advice to rename fits here because the --add side has a name its user chose.
        EXPECT_NE(text.find("name one of them otherwise"), std::string::npos) << text;
    }
    // Two names that follow the files' places: nothing to choose.
    try {
        plan.add({"gems/g-1/x.rb", 1, "/h/x.rb", "trace"});
        FAIL() << "a collision was taken";
    } catch (const mxpack::PackError& error) {
        EXPECT_EQ(std::string(error.what()).find("otherwise"), std::string::npos) << error.what();
    }
    // Load-path entries collide by source like files do, and so does a command-line entry against
    // a traced one.
    EXPECT_THROW(plan.add({"gems/g-1/lib", 4, "/other/lib", "load path"}), mxpack::PackError);
    EXPECT_THROW(plan.add({"app", 1, "/elsewhere/app", "command line"}), mxpack::PackError);
    // Four entries as before: a refused add must leave the plan unchanged.
    EXPECT_EQ(plan.entries().size(), 4u);
}

}  // namespace

namespace {

// A directory is one entry whatever the sources that name it; a load-path directory of that
// name is the one kept. A file of that name is a collision.
TEST(PackerTree, DirectoriesFromSeveralSources) {
    mxpack::EntryPlan plan;
    plan.add({"app", 1, "/src/app", "command line"});
    plan.add({"data/empty", 6, "/src/data/empty", "--add"});
    plan.add({"data/empty", 6, "/other/empty", "--add"});
    plan.add({"lib", 4, "/src/lib", "load path"});
    plan.add({"lib", 6, "/data/lib", "--add"});
    plan.add({"share", 6, "/data/share", "--add"});
    plan.add({"share", 4, "/src/share", "load path"});
    ASSERT_EQ(plan.entries().size(), 4u);
    EXPECT_EQ(plan.entries()[1].kind, 6u);
    EXPECT_EQ(plan.entries()[1].origin, "--add");
    EXPECT_EQ(plan.entries()[2].kind, 4u);
    EXPECT_EQ(plan.entries()[2].source, "/src/lib");
    EXPECT_EQ(plan.entries()[2].origin, "load path, --add");
    EXPECT_EQ(plan.entries()[3].kind, 4u);
    EXPECT_EQ(plan.entries()[3].source, "/src/share");
    EXPECT_THROW(plan.add({"data/empty", 3, "/src/data/empty", "--add"}), mxpack::PackError);
    EXPECT_THROW(plan.add({"app", 6, "/src/app", "--add"}), mxpack::PackError);
    EXPECT_EQ(plan.entries().size(), 4u);
}

// The startup script takes the program's name only where no other entry stands in its way.
TEST(PackerTree, RenamingTheStartupScript) {
    // Builds a fresh plan with the startup script first, which is the entry rename_startup
    // changes. The kind is a parameter so that the last check can start from a native library.
    auto plan_of = [](uint8_t startup_kind) {
        mxpack::EntryPlan plan;
        plan.add({"bin/main.rb", startup_kind, "/src/bin/main.rb", "trace"});
        plan.add({"bin/helper.rb", 1, "/src/bin/helper.rb", "trace"});
        plan.add({"lib/tool/x.rb", 1, "/src/lib/tool/x.rb", "trace"});
        return plan;
    };
    struct Case {
        const char* name;
        bool renamed;
    };
    // "bin/helper.rb" is taken by another entry. "lib/tool" and "lib" are free as names, but
    // lib/tool/x.rb needs them as directories, and one path cannot be both a file and a directory.
    // An empty name is refused as well.
    for (const Case& c : {Case{"bin/tool", true}, Case{"bin/helper.rb", false},
                          Case{"lib/tool", false}, Case{"lib", false}, Case{"", false}}) {
        // A new plan for each name, because a successful rename changes it.
        mxpack::EntryPlan plan = plan_of(1);
        EXPECT_EQ(c.renamed, plan.rename_startup(c.name)) << c.name;
        // The script stays the first entry either way; after a refusal it keeps its old name.
        EXPECT_EQ(c.renamed ? c.name : "bin/main.rb", plan.entries().front().name) << c.name;
        // The old name is free again, the new one taken.
        if (c.renamed) {
            plan.add({"bin/main.rb", 1, "/elsewhere/main.rb", "command line"});
            EXPECT_THROW(plan.add({c.name, 1, "/elsewhere/x", "command line"}), mxpack::PackError);
        }
    }
    // With kind 2 the startup entry is a native library, so even the free name "bin/tool" is
    // refused.
    mxpack::EntryPlan module_first = plan_of(2);
    EXPECT_FALSE(module_first.rename_startup("bin/tool"));
}

}  // namespace

// What a traced program's children report joins its own report; the load path and reads stay
// the program's.
TEST(PackerTree, MergesChildReports) {
    mxpack::RubyReport parent =
        mxpack::read_report(record({"started"}) + record({"script", "/app/main.rb"}) +
                            record({"feature", "/usr/lib/ruby/3.1.0/set.rb"}) +
                            record({"root", "/usr/lib/ruby/3.1.0"}) +
                            record({"unfound", "/app/main.rb", "3", "nope"}) + record({"end"}));
    EXPECT_TRUE(parent.started);
    const mxpack::RubyReport child = mxpack::read_report(
        record({"started"}) + record({"script", "/app/worker.rb"}) +
        record({"feature", "/usr/lib/ruby/3.1.0/set.rb"}) +
        record({"feature", "/usr/lib/ruby/3.1.0/pp.rb"}) +
        record({"required", "/usr/lib/ruby/3.1.0/ostruct.rb"}) +
        record({"relative", "/app/worker.rb", "/app/lib/h.rb"}) +
        record({"unfound", "/app/main.rb", "3", "nope"}) +
        record({"optunfound", "/g/k/lib/k.rb", "16", "rouge", "rouge"}) +
        record({"gem", "msgpack", "1.4.2", "/g/msgpack-1.4.2", "/g/msgpack-1.4.2/lib",
                "/e/msgpack-1.4.2"}) +
        record({"gemext", "msgpack", "1.4.2", "/e/msgpack-1.4.2",
                "extensions/x86_64-linux/3.1.0/msgpack-1.4.2"}) +
        record({"machinery", "/usr/lib/ruby/vendor_ruby/rubygems.rb"}) + record({"rubygems"}) +
        record({"root", "/child/only"}) + record({"end"}));
    mxpack::merge_child_report(parent, child);
    EXPECT_EQ(parent.script, "/app/main.rb");
    EXPECT_EQ(parent.loaded,
              (std::vector<std::string>{"/usr/lib/ruby/3.1.0/set.rb", "/app/worker.rb",
                                        "/usr/lib/ruby/3.1.0/pp.rb"}));
    EXPECT_EQ(parent.required, (std::vector<std::string>{"/usr/lib/ruby/3.1.0/ostruct.rb"}));
    EXPECT_EQ(parent.roots, (std::vector<std::string>{"/usr/lib/ruby/3.1.0"}));
    ASSERT_EQ(parent.unfound.size(), 2u);  // the same miss once
    EXPECT_TRUE(parent.unfound[1].optional);
    EXPECT_EQ(parent.unfound[1].gem, "rouge");
    ASSERT_EQ(parent.gems.size(), 1u);
    EXPECT_EQ(parent.gems[0].extension_tree, "extensions/x86_64-linux/3.1.0/msgpack-1.4.2");
    EXPECT_EQ(parent.relative.size(), 1u);
    EXPECT_TRUE(parent.uses_rubygems);
    EXPECT_EQ(parent.machinery.size(), 1u);
    // A gem's extension directory goes where its gemspec says; a gemspec's path that leaves the
    // tree is not taken.
    EXPECT_EQ(mxpack::gem_directories(parent.gems[0]),
              (std::vector<std::pair<std::string, std::string>>{
                  {"/g/msgpack-1.4.2", "gems/msgpack-1.4.2"},
                  {"/e/msgpack-1.4.2", "extensions/x86_64-linux/3.1.0/msgpack-1.4.2"}}));
    GemInfo escaping = parent.gems[0];
    escaping.extension_tree = "../x";
    EXPECT_EQ(mxpack::gem_directories(escaping)[1].second, "gems/msgpack-1.4.2-extensions");
}
