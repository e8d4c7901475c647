// The libraries packed modules need: the dependency tags read from ELF objects, the glibc and
// launcher exclusions, the ld.so cache, the loader's search order, the closure and its order,
// and what the listing says beside a library entry.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core_image.h"
#include "elf_dynamic_builder.h"
#include "mx_archive_writer.h"
#include "mx_elf_dynamic.h"
#include "mx_file.h"
#include "native_libraries.h"
#include "pack_error.h"

#ifndef TQ_ELF_FIXTURE_DIR
#error "TQ_ELF_FIXTURE_DIR must name the directory of the ELF fixture modules"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using elf_test::build_dynamic_object;
using elf_test::DynamicSpec;
using mxpack::LibrarySearch;
using mxpack::ModuleToScan;
using mxpack::NativeLibrary;

// A machine's files: paths to bytes, and links from one path to another.
class FakeFiles : public mxpack::LibraryFiles {
  public:
    // Stores bytes as they are, for files that are not ELF objects; put builds an object from a
    // spec.
    void put_bytes(const std::string& path, Bytes bytes) { files_[path] = std::move(bytes); }
    void put(const std::string& path, const DynamicSpec& spec) {
        files_[path] = build_dynamic_object(spec);
    }
    // Links are followed one step, so the target must be the path under which the file was stored.
    void link(const std::string& path, const std::string& target) { links_[path] = target; }

    // The link is resolved first, so a read through a link's name gives the target's bytes. A path
    // with no file gives nullopt, which is how a test makes a library missing.
    std::optional<Bytes> read(const std::string& path) const override {
        const auto found = files_.find(real_path(path));
        if (found == files_.end()) return std::nullopt;
        return found->second;
    }
    // A path without a link comes back unchanged, whether or not a file stands there. Parts such
    // as ".." are not folded, so "/app/../lib/libT.so.1" must be stored and expected in just that
    // spelling.
    std::string real_path(const std::string& path) const override {
        const auto link = links_.find(path);
        return link == links_.end() ? path : link->second;
    }

  private:
    std::map<std::string, Bytes> files_;
    std::map<std::string, std::string> links_;
};

std::vector<std::string> sonames(const std::vector<NativeLibrary>& libraries) {
    std::vector<std::string> names;
    for (const NativeLibrary& library : libraries) names.push_back(library.soname);
    return names;
}

// Gives the text of the PackError that the resolution throws, or an empty string when it succeeds.
// Other exceptions pass through and fail the test.
std::string pack_error(const std::vector<ModuleToScan>& modules, const LibrarySearch& search,
                       const FakeFiles& files) {
    try {
        mxpack::resolve_native_libraries(modules, search, files);
    } catch (const mxpack::PackError& error) {
        return error.what();
    }
    return "";
}

TEST(ElfDynamic, ReadsTheDependencyTags) {
    // Both search paths are set at once, since the reader reports each with its own flag and
    // leaves the choice between them to the caller. "$ORIGIN" must come back as written: expanding
    // it is the resolver's work.
    const Bytes image = build_dynamic_object({.needed = {"libz.so.1", "libc.so.6"},
                                              .soname = "libx.so.2",
                                              .rpath = "/r",
                                              .runpath = "$ORIGIN/lib"});
    mx::elf64::DynamicInfo info;
    // A null result means success.
    ASSERT_EQ(nullptr, mx::elf64::read_dynamic_info(image.data(), image.size(), info));
    EXPECT_EQ((std::vector<std::string>{"libz.so.1", "libc.so.6"}), info.needed);
    EXPECT_EQ("libx.so.2", info.soname);
    EXPECT_TRUE(info.has_rpath && info.has_runpath);
    EXPECT_EQ("/r", info.rpath);
    EXPECT_EQ("$ORIGIN/lib", info.runpath);
    // 62 is the ELF machine number of x86-64.
    EXPECT_EQ(62, info.machine);
}

// Runs the reader on a module made by a real linker, whose layout differs from that of the objects
// built in memory. Single names are looked for, because a linker may record further libraries of
// its own accord.
TEST(ElfDynamic, ReadsALinkersOutput) {
    Bytes image;
    ASSERT_EQ(0, mx::read_whole_file(TQ_ELF_FIXTURE_DIR "/elf_uses_phi.so", image));
    mx::elf64::DynamicInfo info;
    ASSERT_EQ(nullptr, mx::elf64::read_dynamic_info(image.data(), image.size(), info));
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), "phi.so"), info.needed.end());
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), "libruby-3.1.so.3.1"),
              info.needed.end());
}

TEST(ElfDynamic, RefusesEveryCutOfAnImageWithinItsBounds) {
    const Bytes image = build_dynamic_object({.needed = {"liba.so.1"}, .soname = "libb.so.1"});
    // The bound leaves out the full image, which is valid; each shorter prefix, the empty one
    // included, must be refused.
    for (size_t size = 0; size < image.size(); ++size) {
        // A copy of exactly `size` bytes, so a read past it is seen by the sanitizers.
        const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
        mx::elf64::DynamicInfo info;
        EXPECT_NE(nullptr, mx::elf64::read_dynamic_info(cut.data(), cut.size(), info)) << size;
    }
    Bytes unterminated = image;
    // The string table's last NUL gone: the soname would run past the table.
    const size_t strtab_end = 64 + 2 * 56 + 1 + 10 + 10;
    unterminated[strtab_end - 1] = 'x';
    mx::elf64::DynamicInfo info;
    EXPECT_NE(nullptr,
              mx::elf64::read_dynamic_info(unterminated.data(), unterminated.size(), info));
}

TEST(NativeLibraryNames, GlibcAndTheLaunchersOwnAreNeverPacked) {
    struct Case {
        const char* name;
        bool system, launcher;
    };
    // Whole names are compared, not beginnings: "libc.so.6.1" is no glibc library and "librubyish"
    // no interpreter. A directory in front does not hide the loader's name, and letter case does
    // not hide the interpreter's. Libraries such as libstdc++, libgcc_s and libcrypt count as
    // neither, so they are packed.
    const Case cases[] = {
        {"libc.so.6", true, false},
        {"libm.so.6", true, false},
        {"libpthread.so.0", true, false},
        {"libdl.so.2", true, false},
        {"librt.so.1", true, false},
        {"libresolv.so.2", true, false},
        {"libutil.so.1", true, false},
        {"ld-linux-x86-64.so.2", true, false},
        {"/lib64/ld-linux-x86-64.so.2", true, false},
        {"libnss_files.so.2", true, false},
        {"libmvec.so.1", true, false},
        {"libruby-3.1.so.3.1", false, true},
        {"LIBRUBY.SO", false, true},
        {"phi.so", false, true},
        {"libz.so.1", false, false},
        {"libstdc++.so.6", false, false},
        {"libgcc_s.so.1", false, false},
        {"libcrypt.so.1", false, false},
        {"libsqlite3.so.0", false, false},
        {"libc.so.6.1", false, false},
        {"librubyish", false, false},
    };
    for (const Case& c : cases) {
        // Both questions are put to each name, so a name that slips into the wrong group fails
        // too.
        EXPECT_EQ(c.system, mxpack::is_system_library(c.name)) << c.name;
        EXPECT_EQ(c.launcher, mxpack::is_launcher_library(c.name)) << c.name;
    }
}

// An ld.so cache in the new format: entries of (flags, name, path, hwcap).
struct CacheEntry {
    int32_t flags;
    std::string name, path;
    // Zero marks a plain entry; another value ties the entry to certain hardware capabilities.
    uint64_t hwcap = 0;
};

// Builds the cache file in memory. With old_entries above zero, an old-format table of that many
// blank entries stands in front, as in files that carry both formats.
Bytes ld_cache(const std::vector<CacheEntry>& entries, size_t old_entries = 0) {
    Bytes out;
    auto put = [&](uint64_t value, int width) {
        // Writes the lowest byte first, as x86-64 does.
        for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // The old header is 11 letters, a zero and a 4-byte count, 16 bytes in all, followed by 12
    // bytes per entry. The new header starts at the next multiple of 8: with 3 entries, 16 + 36 =
    // 52 is rounded up to 56.
    if (old_entries > 0) {
        for (char c : std::string("ld.so-1.7.0")) out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
        put(old_entries, 4);
        out.resize(out.size() + 12 * old_entries);
        out.resize((out.size() + 7) & ~size_t{7});
    }
    const size_t start = out.size();
    for (char c : std::string("glibc-ld.so.cache1.1")) out.push_back(static_cast<uint8_t>(c));
    put(entries.size(), 4);
    put(0, 4);  // string table length: not consulted
    // The 20-byte mark and two 4-byte numbers make 28 bytes; zeros fill the header up to its 48.
    out.resize(start + 48);
    std::string strings;
    // String offsets count from the start of the new header, not of the file, so an old table in
    // front does not change them. Each entry takes 24 bytes, so with one entry the first string
    // lies at 48 + 24 = 72.
    const size_t string_start = 48 + 24 * entries.size();
    // Returns the offset the text will have in the finished table. The strings are gathered apart
    // because they are written after the last entry, while the entries already need their offsets.
    auto add = [&](const std::string& text) {
        const size_t at = string_start + strings.size();
        strings += text;
        strings += '\0';
        return at;
    };
    for (const CacheEntry& entry : entries) {
        put(static_cast<uint32_t>(entry.flags), 4);
        put(add(entry.name), 4);
        put(add(entry.path), 4);
        put(0, 4);
        put(entry.hwcap, 8);
    }
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

TEST(LdCache, TakesTheX86_64EntriesPlainOnesFirst) {
    // The same entries are read with and without an old table in front, and must give the same
    // result.
    for (size_t old_entries : {0, 3}) {
        // The hardware entry for libz comes first in the file, yet the plain one wins. libhw has
        // no plain entry, so its hardware entry is taken. libq carries the flags of another
        // architecture and is dropped.
        const auto cache = mxpack::parse_ld_cache(
            ld_cache({{0x0303, "libz.so.1", "/opt/hw/libz.so.1", 2},
                      {0x0303, "libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
                      {0x0003, "libq.so.1", "/usr/lib/i386-linux-gnu/libq.so.1"},
                      {0x0303, "libhw.so.1", "/opt/hw/libhw.so.1", 2}},
                     old_entries));
        EXPECT_EQ((std::map<std::string, std::string>{
                      {"libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"},
                      {"libhw.so.1", "/opt/hw/libhw.so.1"}}),
                  cache)
            << old_entries;
    }
}

TEST(LdCache, RefusesDamage) {
    const Bytes good = ld_cache({{0x0303, "libz.so.1", "/l/libz.so.1"}});
    // The first three are an empty file, one cut inside the 48-byte header, and one whose last
    // path has lost its terminating zero.
    std::vector<Bytes> bad = {Bytes(), Bytes(good.begin(), good.begin() + 30),
                              Bytes(good.begin(), good.end() - 3)};
    Bytes too_many = good;
    // Byte 20 is the low byte of the count, right after the mark. The count goes from 1 to 255,
    // which would need 48 + 255 * 24 = 6168 bytes.
    too_many[20] = 0xff;  // the entry count
    bad.push_back(too_many);
    Bytes far_name = good;
    // This is the second byte of the first entry's name offset, which follows the 4 bytes of
    // flags. The offset goes from 72 to 0x7f48, or 32584.
    far_name[48 + 4 + 1] = 0x7f;  // a name offset beyond the file
    bad.push_back(far_name);
    Bytes other = good;
    // Without its mark the file is neither of the two formats.
    other[0] = 'X';
    bad.push_back(other);
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_THROW(mxpack::parse_ld_cache(bad[i]), mxpack::PackError) << i;
}

// The machine of most cases: a module in /app with RUNPATH $ORIGIN/libs needing libA, which
// needs libB (found through the cache) and glibc; the module also needs the interpreter and
// the phi module, which are the launcher's own.
FakeFiles chain_machine() {
    FakeFiles files;
    files.put("/app/mod.so", {.needed = {"libA.so.1", "libruby-3.1.so.3.1", "phi.so", "libc.so.6"},
                              .runpath = "$ORIGIN/libs"});
    // libA has no RUNPATH of its own, and the module's does not pass on to it, so libB can be
    // found only through the cache.
    files.put("/app/libs/libA.so.1", {.needed = {"libB.so.2", "libm.so.6"}, .soname = "libA.so.1"});
    // The file stands under its full version, while the cache of chain_search names
    // "/cache/libB.so.2". A test that uses both must add the link between them, or libB is not
    // found.
    files.put("/cache/libB.so.2.0.4", {.needed = {"libc.so.6"}, .soname = "libB.so.2"});
    return files;
}

// The default directories hold no files on the chain machine, and library_path stays empty, so the
// cache is what leads to libB.
LibrarySearch chain_search() {
    LibrarySearch search;
    search.cache = {{"libB.so.2", "/cache/libB.so.2"}};
    search.default_dirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"};
    return search;
}

TEST(NativeLibraries, FollowsTheNeedsAndOrdersEachAfterWhatItNeeds) {
    FakeFiles files = chain_machine();
    files.link("/cache/libB.so.2", "/cache/libB.so.2.0.4");
    const auto libraries =
        mxpack::resolve_native_libraries({{"mod.so", "/app/mod.so"}}, chain_search(), files);
    // libA is met first, but libB comes out before it because libA needs it.
    ASSERT_EQ((std::vector<std::string>{"libB.so.2", "libA.so.1"}), sonames(libraries));
    // The path reported is the one behind the link, not the one the cache gave.
    EXPECT_EQ("/cache/libB.so.2.0.4", libraries[0].path);
    EXPECT_EQ("/app/libs/libA.so.1", libraries[1].path);
    // needed_by holds the modules at the start of the chain: libB is listed for mod.so, although
    // it is libA that asks for it.
    for (const NativeLibrary& library : libraries)
        EXPECT_EQ(std::vector<std::string>{"mod.so"}, library.needed_by);
}

TEST(NativeLibraries, SearchesWhereTheLoaderDoesInItsOrder) {
    // libT.so.1 stands in every place the loader looks; each case takes the earlier places
    // away and names where it must then come from.
    struct Case {
        const char* what;
        DynamicSpec module;
        DynamicSpec through;  // a library between the module and libT, when it has a soname
        std::vector<std::string> places;
        std::string expected;
    };
    // In the last two cases libM stands between. It is found through the module's RPATH; while it
    // has no RUNPATH, that same RPATH serves its own need for libT. Once it has one, the copy in
    // /rpath is passed over for the one in /runpath.
    const Case cases[] = {
        {"RPATH first",
         {.needed = {"libT.so.1"}, .rpath = "/rpath"},
         {},
         {"/rpath", "/llp", "/cache", "/lib/x86_64-linux-gnu"},
         "/rpath/libT.so.1"},
        {"RPATH is not searched when there is a RUNPATH",
         {.needed = {"libT.so.1"}, .rpath = "/rpath", .runpath = "/runpath"},
         {},
         {"/rpath", "/runpath"},
         "/runpath/libT.so.1"},
        {"LD_LIBRARY_PATH before RUNPATH",
         {.needed = {"libT.so.1"}, .runpath = "/runpath"},
         {},
         {"/llp", "/runpath"},
         "/llp/libT.so.1"},
        {"RUNPATH before the cache",
         {.needed = {"libT.so.1"}, .runpath = "/runpath"},
         {},
         {"/runpath", "/cache"},
         "/runpath/libT.so.1"},
        {"the cache before the directories",
         {.needed = {"libT.so.1"}},
         {},
         {"/cache", "/lib/x86_64-linux-gnu"},
         "/cache/libT.so.1"},
        {"the directories last",
         {.needed = {"libT.so.1"}},
         {},
         {"/usr/lib/x86_64-linux-gnu"},
         "/usr/lib/x86_64-linux-gnu/libT.so.1"},
        {"$ORIGIN and ${ORIGIN} are the object's directory",
         {.needed = {"libT.so.1"}, .runpath = "/none:${ORIGIN}/../lib"},
         {},
         {"/app/../lib"},
         "/app/../lib/libT.so.1"},
        {"the module's RPATH serves the libraries it brings in",
         {.needed = {"libM.so.1"}, .rpath = "/rpath"},
         {.soname = "libM.so.1"},
         {"/rpath"},
         "/rpath/libT.so.1"},
        {"but not past a library with a RUNPATH",
         {.needed = {"libM.so.1"}, .rpath = "/rpath"},
         {.soname = "libM.so.1", .runpath = "/runpath"},
         {"/rpath", "/runpath"},
         "/runpath/libT.so.1"},
    };
    for (const Case& c : cases) {
        FakeFiles files;
        files.put("/app/mod.so", c.module);
        if (!c.through.soname.empty()) {
            // A copy is made because the case is const. The table gives just the soname and search
            // path of the library between; its need for libT is added here.
            DynamicSpec through = c.through;
            through.needed = {"libT.so.1"};
            files.put("/rpath/" + c.through.soname, through);
        }
        for (const std::string& place : c.places)
            files.put(place + "/libT.so.1", {.soname = "libT.so.1"});
        LibrarySearch search;
        // Set for each case, but it has an effect only where the case puts a file into /llp.
        search.library_path = {"/llp"};
        // The cache gets an entry only when the case puts a file there, so it does not point at a
        // path with no file.
        if (std::find(c.places.begin(), c.places.end(), "/cache") != c.places.end())
            search.cache = {{"libT.so.1", "/cache/libT.so.1"}};
        search.default_dirs = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"};
        const auto libraries =
            mxpack::resolve_native_libraries({{"mod.so", "/app/mod.so"}}, search, files);
        ASSERT_FALSE(libraries.empty()) << c.what;
        // The front entry is libT in the cases with libM too, since a library comes before those
        // that need it.
        EXPECT_EQ("libT.so.1", libraries.front().soname) << c.what;
        EXPECT_EQ(c.expected, libraries.front().path) << c.what;
    }
}

TEST(NativeLibraries, WhatTheCoreLoadsItselfIsNotPacked) {
    FakeFiles files = chain_machine();
    files.link("/cache/libB.so.2", "/cache/libB.so.2.0.4");
    // The last argument lists sonames that the core loads itself. libB is left out although libA
    // needs it, and libA is still packed.
    const auto libraries = mxpack::resolve_native_libraries({{"mod.so", "/app/mod.so"}},
                                                            chain_search(), files, {"libB.so.2"});
    EXPECT_EQ(std::vector<std::string>{"libA.so.1"}, sonames(libraries));
}

TEST(NativeLibraries, PassesOverFilesOfAnotherKindOrMachine) {
    FakeFiles files;
    // The search must go on past /a, which has another machine's object, and /b, which has text
    // and not an ELF object, and end at /c. LibrarySearch{} is empty, so RUNPATH is the sole way
    // to a file.
    files.put("/app/mod.so", {.needed = {"libT.so.1"}, .runpath = "/a:/b:/c"});
    files.put("/a/libT.so.1", {.soname = "libT.so.1", .machine = 183});    // AArch64
    files.put_bytes("/b/libT.so.1", Bytes{'/', '*', ' ', 'G', 'N', 'U'});  // a linker script
    files.put("/c/libT.so.1", {.soname = "libT.so.1"});
    const auto libraries =
        mxpack::resolve_native_libraries({{"mod.so", "/app/mod.so"}}, LibrarySearch{}, files);
    ASSERT_EQ(1u, libraries.size());
    EXPECT_EQ("/c/libT.so.1", libraries[0].path);
}

TEST(NativeLibraries, ALibraryNeededTwiceIsPackedOnceForEveryModule) {
    FakeFiles files = chain_machine();
    files.link("/cache/libB.so.2", "/cache/libB.so.2.0.4");
    // other.so reaches the same libA by a differently written RUNPATH, and third.so needs libB
    // directly through the cache. Each library must still appear once.
    files.put("/app/other.so", {.needed = {"libA.so.1"}, .runpath = "/app/libs"});
    files.put("/app/third.so", {.needed = {"libB.so.2"}});
    const auto libraries = mxpack::resolve_native_libraries(
        {{"mod.so", "/app/mod.so"}, {"other.so", "/app/other.so"}, {"third.so", "/app/third.so"}},
        chain_search(), files);
    ASSERT_EQ((std::vector<std::string>{"libB.so.2", "libA.so.1"}), sonames(libraries));
    // libB comes to other.so through libA, which was followed for mod.so already.
    EXPECT_EQ((std::vector<std::string>{"mod.so", "other.so", "third.so"}), libraries[0].needed_by);
    // third.so is absent here because it needs libB alone; needs are followed downwards, never
    // back to the libraries that use the same one.
    EXPECT_EQ((std::vector<std::string>{"mod.so", "other.so"}), libraries[1].needed_by);
}

TEST(NativeLibraries, LibrariesThatNeedEachOtherEndTheWalk) {
    FakeFiles files;
    files.put("/app/mod.so", {.needed = {"libA.so.1"}, .runpath = "/l"});
    // The two libraries need each other, so a walk that did not remember what it had entered would
    // never end.
    files.put("/l/libA.so.1", {.needed = {"libB.so.1"}, .soname = "libA.so.1", .runpath = "/l"});
    files.put("/l/libB.so.1", {.needed = {"libA.so.1"}, .soname = "libB.so.1", .runpath = "/l"});
    const auto libraries =
        mxpack::resolve_native_libraries({{"mod.so", "/app/mod.so"}}, LibrarySearch{}, files);
    // In a circle not every library can come after what it needs. The walk enters libA, then libB,
    // finds libA already entered and finishes libB first.
    EXPECT_EQ((std::vector<std::string>{"libB.so.1", "libA.so.1"}), sonames(libraries));
}

TEST(NativeLibraries, ModulesOfOtherFormatsOrWithOnlyGlibcNeedNone) {
    FakeFiles files;
    // These bytes do not start an ELF object. Such a module is taken to need nothing and raises no
    // error.
    files.put_bytes("/app/win.so", Bytes{'M', 'Z', 0, 0});
    // Its needs are left out by name before a search begins, so none of them has to exist among
    // the files.
    files.put("/app/plain.so", {.needed = {"libc.so.6", "libm.so.6", "libruby.so.3.1"}});
    EXPECT_TRUE(
        mxpack::resolve_native_libraries({{"win.so", "/app/win.so"}, {"plain.so", "/app/plain.so"}},
                                         chain_search(), files)
            .empty());
}

TEST(NativeLibraries, NamesWhatCannotBePackedWithTheModuleThatNeedsIt) {
    struct Case {
        const char* what;
        std::string remove;  // a file of the chain machine taken away
        // An empty spec keeps the usual libA, which needs libB; one with a need or a soname takes
        // its place.
        DynamicSpec replace_a;
        std::vector<std::string> words;
    };
    // The first two cases take a file away, and the message for the second names both the library
    // that asked and the module it was for. The other two keep the file but give it no soname, or
    // one that differs from the name the module needs.
    const Case cases[] = {
        {"a library of the module's is missing",
         "/app/libs/libA.so.1",
         {},
         {"library 'libA.so.1', needed by 'mod.so', was not found", "LD_LIBRARY_PATH"}},
        {"a library of a library's is missing",
         "/cache/libB.so.2.0.4",
         {},
         {"library 'libB.so.2', needed by 'libA.so.1' for 'mod.so', was not found"}},
        {"a library without a soname",
         "",
         {.needed = {"libc.so.6"}},
         {"library '/app/libs/libA.so.1', needed by 'mod.so', has no soname", "-soname"}},
        {"a library with another soname",
         "",
         {.soname = "libA.so.1.5"},
         {"has the soname 'libA.so.1.5'", "must be 'libA.so.1'"}},
    };
    for (const Case& c : cases) {
        FakeFiles files;
        files.put("/app/mod.so", {.needed = {"libA.so.1"}, .runpath = "$ORIGIN/libs"});
        // libA is written unless the case removes it. The spec in the third case has a need but no
        // soname, so it counts as a replacement and is stored without a soname.
        if (c.remove != "/app/libs/libA.so.1")
            files.put("/app/libs/libA.so.1",
                      c.replace_a.needed.empty() && c.replace_a.soname.empty()
                          ? DynamicSpec{.needed = {"libB.so.2"}, .soname = "libA.so.1"}
                          : c.replace_a);
        // libB stands directly at the path the cache gives, with no link. The versioned name in
        // the case serves here as the sign to leave it out.
        if (c.remove != "/cache/libB.so.2.0.4")
            files.put("/cache/libB.so.2", {.soname = "libB.so.2"});
        // An empty message would mean that the resolution succeeded, so that is ruled out before
        // the words are looked for.
        const std::string message = pack_error({{"mod.so", "/app/mod.so"}}, chain_search(), files);
        ASSERT_FALSE(message.empty()) << c.what;
        for (const std::string& words : c.words)
            EXPECT_NE(std::string::npos, message.find(words)) << c.what << ": " << message;
    }
}

TEST(NativeLibraries, ListingNamesTheModulesThatNeedALibrary) {
    const Bytes module = build_dynamic_object({.needed = {"libA.so.1", "libc.so.6"}});
    const Bytes other = build_dynamic_object({.needed = {"libB.so.2"}});
    const Bytes lib_a = build_dynamic_object({.needed = {"libB.so.2"}, .soname = "libA.so.1"});
    const Bytes lib_b = build_dynamic_object({.soname = "libB.so.2"});
    const Bytes unused = build_dynamic_object({.soname = "libU.so.1"});
    // The number with each entry is its kind, which comes back in the second column of the
    // listing: 2 for the modules, 5 for the libraries, 3 for the data file.
    const std::vector<uint8_t> archive = mx::build_archive({"main.rb", {'p'}},
                                                           {{"ext/mod.so", module, 2},
                                                            {"other.so", other, 2},
                                                            {"libA.so.1", lib_a, 5},
                                                            {"libB.so.2", lib_b, 5},
                                                            {"libU.so.1", unused, 5},
                                                            {"data.txt", {'x'}, 3}},
                                                           0, 0);
    const std::string listing = mxpack::list_entries(archive);
    // Columns are position, kind, size and name. The main script comes first and the rest follow
    // by name, not in the order given above. A library's note comes after a tab and counts
    // indirect needs: ext/mod.so is named beside libB though it gets there only through libA.
    // System libraries such as libc.so.6 have no entry and no note.
    const std::string expected =
        "1 1 1 main.rb\n"
        "2 3 1 data.txt\n"
        "3 2 " +
        std::to_string(module.size()) + " ext/mod.so\n" + "4 5 " + std::to_string(lib_a.size()) +
        " libA.so.1\tneeded by ext/mod.so\n" + "5 5 " + std::to_string(lib_b.size()) +
        " libB.so.2\tneeded by ext/mod.so, other.so\n" + "6 5 " + std::to_string(unused.size()) +
        " libU.so.1\tneeded by no module\n" + "7 2 " + std::to_string(other.size()) + " other.so\n";
    EXPECT_EQ(expected, listing);
}

}  // namespace
