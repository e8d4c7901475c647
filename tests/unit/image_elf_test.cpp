// Import rewriting of ELF64 shared objects, on real modules built by the test build
// (tests/fixtures/elf_modules).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "mx_image.h"

#ifndef TQ_ELF_FIXTURE_DIR
#error "TQ_ELF_FIXTURE_DIR must name the directory of the ELF fixture modules"
#endif

using mx::RewriteStatus;
using namespace elf_test;

namespace {

// Runs the ELF import rewriting on whole module files held in byte vectors and compares the images
// before and after. A typical test loads a fixture, keeps a copy, rewrites the other in place and
// reads the dynamic array, symbols and strings back through the elf_test helpers. Success means
// that undefined rb_require and rb_f_require carry mx_ names and that the DT_NEEDED entry of the
// interpreter library is gone. Failure means the status `failed` with each byte as it was. Further
// tests load a rewritten module with dlopen and feed in truncated, malformed and randomly
// corrupted images.
const std::string kInterpreter = "libruby-3.1.so.3.1";  // what the fixtures were linked with

std::vector<uint8_t> fixture(const std::string& name) {
    return read_file(std::string(TQ_ELF_FIXTURE_DIR) + "/" + name);
}

// Works on the vector's own storage, so the image cannot grow or shrink; tests that need the old
// bytes must copy them first.
RewriteStatus rewrite(std::vector<uint8_t>& b) {
    return mx::rewrite_elf_imports(b.data(), b.size());
}

// The dynamic array as (tag, value) pairs, up to and including the first DT_NULL.
std::vector<std::pair<int64_t, uint64_t>> dynamic_array(const std::vector<uint8_t>& b) {
    // Found through the section headers, so this helper needs an image that still has them.
    Section s = section(b, ".dynamic");
    std::vector<std::pair<int64_t, uint64_t>> out;
    // An entry is 16 bytes, the signed tag at 0 and its value at 8. The section size bounds the
    // walk even when no DT_NULL is met.
    for (uint64_t at = s.offset; at < s.offset + s.size; at += 16) {
        out.emplace_back(get<int64_t>(b, at), get<uint64_t>(b, at + 8));
        // The terminator is stored before the loop ends, so comparing two arrays also compares
        // where they end. Entries after the first DT_NULL are left out.
        if (out.back().first == 0) break;
    }
    return out;
}

// `names` without `gone`.
std::vector<std::string> without(std::vector<std::string> names, const std::string& gone) {
    // Takes out each occurrence, and leaves the list as it is when `gone` is not in it.
    names.erase(std::remove(names.begin(), names.end(), gone), names.end());
    return names;
}

// The dynamic symbols of `original` with the given renames applied.
std::vector<Symbol> renamed(std::vector<Symbol> symbols,
                            const std::vector<std::pair<std::string, std::string>>& renames) {
    // Defined symbols are passed over, because a module's own function must keep its name even
    // when it is spelled like an import. The inner loop does not stop at a match, so the new name
    // of one pair must not be the old name of a later one.
    for (Symbol& s : symbols)
        for (const auto& [from, to] : renames)
            if (!s.defined && s.name == from) s.name = to;
    return symbols;
}

// File offset of the DT_NEEDED entry naming `name` (the build may add others, e.g. sanitizers).
size_t needed_entry(const std::vector<uint8_t>& b, const std::string& name) {
    for (int i = 0;; ++i) {
        size_t at = dynamic_entry(b, 1, i);
        // Tag 1 is DT_NEEDED, and the value at entry + 8 is an offset into the dynamic string
        // table. Offset 0 means that no entry is left; it ends the loop and goes back to the
        // caller, who has to check for it where the library may be absent.
        if (at == 0 || dynstr(b, get<uint64_t>(b, at + 8)) == name) return at;
    }
}

bool inside(const Section& s, size_t offset) {
    // The end is exclusive: with offset 100 and size 20, 119 is inside and 120 is not.
    return offset >= s.offset && offset < s.offset + s.size;
}

}  // namespace

TEST(ElfRewrite, UndefinedRequireSymbolsAreRenamedInTheDynamicStringTable) {
    for (const char* name : {"elf_calls_require.so", "elf_sysv_hash.so"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> original = fixture(name);
        std::vector<uint8_t> b = original;
        ASSERT_EQ(rewrite(b), RewriteStatus::ok);
        // The whole lists are compared, so a symbol that was lost, reordered or renamed by mistake
        // fails the test too.
        EXPECT_EQ(dynamic_symbols(b),
                  renamed(dynamic_symbols(original),
                          {{"rb_require", "mx_require"}, {"rb_f_require", "mx_f_require"}}));
        EXPECT_EQ(needed(b), without(needed(original), kInterpreter));
        // Exactly "rb" -> "mx" twice inside .dynstr, and the dynamic array; the static symbol
        // table keeps its names.
        Section dynstr_section = section(original, ".dynstr");
        Section dynamic_section = section(original, ".dynamic");
        size_t in_strings = 0;
        for (size_t at : changed_offsets(original, b)) {
            // The bool adds 0 or 1. A changed byte outside both sections fails at the next check,
            // with its offset in the message.
            in_strings += inside(dynstr_section, at);
            EXPECT_TRUE(inside(dynstr_section, at) || inside(dynamic_section, at)) << at;
        }
        // Two names times two bytes, r to m and b to x; the rest of each name, from the underscore
        // on, is the same before and after.
        EXPECT_EQ(in_strings, 4u);
    }
}

TEST(ElfRewrite, InterpreterLibraryEntriesAreTakenOutOfTheDynamicArray) {
    const std::vector<uint8_t> original = fixture("elf_calls_require.so");
    std::vector<uint8_t> b = original;
    ASSERT_EQ(rewrite(b), RewriteStatus::ok);
    // The other entries keep their order and values; the array ends as early as before plus
    // one, and keeps its size (DT_NULL fills the freed slot).
    auto before = dynamic_array(original);
    auto after = dynamic_array(b);
    // Read from the original image, since the rewritten one has no entry left to find the string
    // offset by.
    uint64_t lib = get<uint64_t>(original, needed_entry(original, kInterpreter) + 8);
    // The expected array is the old one less this single pair, DT_NEEDED with the library's string
    // offset. The fixture must list the library, as erasing at end() is undefined.
    before.erase(std::find(before.begin(), before.end(), std::make_pair(int64_t{1}, lib)));
    EXPECT_EQ(after, before);
    // dynamic_array stops at the first DT_NULL and would not notice a resized section, hence the
    // separate check of the size in the section header.
    EXPECT_EQ(section(b, ".dynamic").size, section(original, ".dynamic").size);
    // The string itself stays: only the entry naming it went.
    EXPECT_EQ(dynstr(b, lib), kInterpreter);
}

TEST(ElfRewrite, InterpreterLibraryIsRecognisedInAnyLetterCase) {
    // The cases vary the name in three places: the "libruby" start, the ".so" part and what
    // follows it. Version digits may be anything, even dots alone, but ".a" for ".so", a leading x
    // or a missing y makes it another library.
    struct Case {
        std::string stored;
        bool removed;
    } cases[] = {
        {"LIBRUBY-3.1.SO.3.1", true},  {"libRuby.So.9.99.xx", true},  {"libruby.so........", true},
        {"libruby-3.1.a.3.1x", false}, {"xlibruby-3.1.so.3.", false}, {"librub-3.1.so.3.1x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::vector<uint8_t> b = fixture("elf_calls_require.so");
        // The name is overwritten where it lies, so it must have the same 18 characters: a shorter
        // one would keep the tail of the old name, a longer one would run over the NUL into the
        // next string.
        ASSERT_EQ(c.stored.size(), kInterpreter.size());
        size_t entry = needed_entry(b, kInterpreter);
        ASSERT_NE(entry, 0u);
        // A DT_NEEDED value counts from the start of the string table, so adding the section's
        // file offset gives the place in the buffer.
        size_t at = section(b, ".dynstr").offset + get<uint64_t>(b, entry + 8);
        std::memcpy(&b[at], c.stored.data(), c.stored.size());
        // Listed after the patch and before the rewriting, so it holds the spelling under test and
        // serves as the expected result when nothing is removed.
        std::vector<std::string> listed = needed(b);
        // A library that is not recognised is no error: the status is ok and its entry stays.
        ASSERT_EQ(rewrite(b), RewriteStatus::ok);
        EXPECT_EQ(needed(b), c.removed ? without(listed, c.stored) : listed);
    }
}

TEST(ElfRewrite, VersionRequirementOnTheInterpreterLibraryIsRefused) {
    // The loader insists on finding the file a version requirement names, so the entry cannot
    // be taken out: the image is refused and stays as it was.
    std::vector<uint8_t> b = fixture("elf_versioned.so");
    // 0x6ffffffe is DT_VERNEED. The fixture must carry version requirements, or there would be no
    // record to redirect below.
    size_t verneed = dynamic_entry(b, 0x6ffffffe);
    ASSERT_NE(verneed, 0u);
    size_t record = section(b, ".gnu.version_r").offset;
    uint64_t lib = get<uint64_t>(b, needed_entry(b, kInterpreter) + 8);
    // The first record follows two 16-bit fields with the string offset of its file. Pointing it
    // at the interpreter's string makes that library one that a version requirement names.
    set<uint32_t>(b, record + 4, static_cast<uint32_t>(lib));  // vn_file
    const std::vector<uint8_t> before = b;
    EXPECT_EQ(rewrite(b), RewriteStatus::failed);
    EXPECT_EQ(b, before);
}

// A module needing "phi.so" keeps the name: the system loader binds it to the phi module
// loaded before by that module's own name.
TEST(ElfRewrite, PhiLibraryNameIsLeftToTheLoader) {
    const std::vector<uint8_t> original = fixture("elf_uses_phi.so");
    ASSERT_NE(needed_entry(original, "phi.so"), 0u);
    std::vector<uint8_t> b = original;
    ASSERT_EQ(rewrite(b), RewriteStatus::ok);
    EXPECT_EQ(needed(b), without(needed(original), kInterpreter));
    // Shows that the rewriting did its work on this module, and did not keep "phi.so" merely by
    // leaving the whole image alone.
    bool renamed_now = false;
    for (const Symbol& s : dynamic_symbols(b)) renamed_now |= s.name == "mx_require";
    EXPECT_TRUE(renamed_now);
}

TEST(ElfRewrite, DefinedSymbolsKeepTheirNames) {
    const std::vector<uint8_t> original = fixture("elf_defines_require.so");
    std::vector<uint8_t> b = original;
    ASSERT_EQ(rewrite(b), RewriteStatus::ok);
    std::vector<Symbol> symbols = dynamic_symbols(b);
    // The flag is Symbol's `defined`: rb_require is exported by the module itself and stays, while
    // the undefined rb_f_require beside it is renamed.
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), Symbol{"rb_require", true}), symbols.end());
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), Symbol{"mx_f_require", false}),
              symbols.end());
    EXPECT_EQ(symbols, renamed(dynamic_symbols(original), {{"rb_f_require", "mx_f_require"}}));
}

TEST(ElfRewrite, NameSharedWithAStringThatMustStayIsRefused) {
    // "rb_require" is the tail of the defined "my_rb_require": renaming it would rename both.
    const std::vector<uint8_t> shared = fixture("elf_shared_name.so");
    std::vector<uint8_t> b = shared;
    EXPECT_EQ(rewrite(b), RewriteStatus::failed);
    EXPECT_EQ(b, shared);

    // "f_require" is the tail of "rb_f_require": only the first two bytes change, so the defined
    // f_require keeps its name and the rewriting goes through.
    const std::vector<uint8_t> tail = fixture("elf_shared_tail.so");
    b = tail;
    ASSERT_EQ(rewrite(b), RewriteStatus::ok);
    EXPECT_EQ(dynamic_symbols(b),
              renamed(dynamic_symbols(tail), {{"rb_f_require", "mx_f_require"}}));
    std::vector<Symbol> symbols = dynamic_symbols(b);
    EXPECT_NE(std::find(symbols.begin(), symbols.end(), Symbol{"f_require", true}), symbols.end());
}

TEST(ElfRewrite, WorksWithoutSectionHeaders) {
    for (const char* name : {"elf_calls_require.so", "elf_sysv_hash.so"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> original = fixture(name);
        std::vector<uint8_t> with_sections = original;
        // This local hides the helper function of the same name for the rest of the loop body.
        std::vector<uint8_t> without = original;
        // With these three fields zero the file declares no section table, which leaves the
        // program headers and the dynamic array as the way to strings and symbols.
        set<uint64_t>(without, 40, 0);  // e_shoff
        set<uint16_t>(without, 60, 0);  // e_shnum
        set<uint16_t>(without, 62, 0);  // e_shstrndx
        std::vector<uint8_t> stripped = without;
        ASSERT_EQ(rewrite(with_sections), RewriteStatus::ok);
        ASSERT_EQ(rewrite(without), RewriteStatus::ok);
        // Offsets are compared and not bytes, because the two images already differ in the cleared
        // header fields; each is measured against its own state before the rewriting.
        EXPECT_EQ(changed_offsets(stripped, without), changed_offsets(original, with_sections));
    }
    // Without section headers and without any hash table the symbols cannot be counted.
    std::vector<uint8_t> b = fixture("elf_calls_require.so");
    // The entry gets another tag and is not cleared, since a zero tag would be DT_NULL and cut the
    // dynamic array short at this point.
    set<int64_t>(b, dynamic_entry(b, 0x6ffffef5), 21);  // DT_GNU_HASH -> DT_DEBUG
    set<uint64_t>(b, 40, 0);
    set<uint16_t>(b, 60, 0);
    std::vector<uint8_t> before = b;
    EXPECT_EQ(rewrite(b), RewriteStatus::failed);
    EXPECT_EQ(b, before);
}

TEST(ElfRewrite, SecondRewriteChangesNothing) {
    for (const char* name : {"elf_calls_require.so", "elf_uses_phi.so", "elf_defines_require.so"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> b = fixture(name);
        ASSERT_EQ(rewrite(b), RewriteStatus::ok);
        std::vector<uint8_t> once = b;
        // Finding nothing left to rename or remove still counts as ok.
        ASSERT_EQ(rewrite(b), RewriteStatus::ok);
        EXPECT_EQ(b, once);
    }
}

TEST(ElfRewrite, RewrittenModuleLoadsAndBindsToTheLauncherFunctions) {
    const std::string dir = TQ_ELF_FIXTURE_DIR;
    // RTLD_GLOBAL puts the provider's functions where modules loaded later are bound. It has to
    // come first, because the rewritten module no longer names a library to take them from.
    void* provider = dlopen((dir + "/elf_mx_provider.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(provider, nullptr) << dlerror();
    std::vector<uint8_t> b = fixture("elf_calls_require.so");
    ASSERT_EQ(rewrite(b), RewriteStatus::ok);

    // The image lives in an anonymous memory file and is loaded through its /proc/self/fd path, so
    // the descriptor must stay open until dlopen has opened that path.
    int fd = memfd_create("elf-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW binds functions during the load, so an import that the provider lacks fails here
    // and not at the first call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();

    using Require = uintptr_t (*)(const char*);
    using FRequire = uintptr_t (*)(uintptr_t);
    auto call_require = reinterpret_cast<Require>(dlsym(module, "fixture_call_require"));
    auto call_f_require = reinterpret_cast<FRequire>(dlsym(module, "fixture_call_f_require"));
    auto last_required =
        reinterpret_cast<const char* (*)()>(dlsym(provider, "provider_last_required"));
    auto last_f_required =
        reinterpret_cast<uintptr_t (*)()>(dlsym(provider, "provider_last_f_required"));
    ASSERT_TRUE(call_require && call_f_require && last_required && last_f_required);
    EXPECT_EQ(call_require("from_the_archive"), 20u);
    // The provider recorded the argument, which proves that the call went from the module to the
    // provider's function under its new name.
    EXPECT_STREQ(last_required(), "from_the_archive");
    EXPECT_EQ(call_f_require(0x1234), 20u);
    EXPECT_EQ(last_f_required(), 0x1234u);

    // The module goes before the provider, whose functions it is bound to.
    dlclose(module);
    close(fd);
    dlclose(provider);
}

TEST(ElfRewrite, TruncatedImagesFailAtEveryLengthAndStayUntouched) {
    for (const char* name : {"elf_calls_require.so", "elf_uses_phi.so"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> original = fixture(name);
        // Runs from the empty image to one that lacks just its last byte. The vector holds n bytes
        // and no more, so a sanitizer can notice a read past the cut.
        for (size_t n = 0; n < original.size(); ++n) {
            std::vector<uint8_t> b(original.begin(), original.begin() + n);  // exactly n bytes
            ASSERT_EQ(rewrite(b), RewriteStatus::failed) << n;
            ASSERT_TRUE(std::equal(b.begin(), b.end(), original.begin())) << n;
        }
    }
}

TEST(ElfRewrite, MalformedImagesFailAndStayUntouched) {
    const std::vector<uint8_t> good = fixture("elf_calls_require.so");
    // Offsets are taken from the intact image and stay valid in the copies, which have the same
    // layout. Looking them up in a copy could fail once it is corrupted.
    auto dyn = [&](int64_t tag) { return dynamic_entry(good, tag); };
    size_t dynsym_header = section(good, ".dynsym").header;
    struct Case {
        const char* what;
        // Header offsets: 4 is the class, 5 the byte order, 32 e_phoff, 40 e_shoff, 54
        // e_phentsize, 56 e_phnum and 58 e_shentsize. Dynamic tags: 1 is DT_NEEDED, 5 DT_STRTAB, 6
        // DT_SYMTAB, 10 DT_STRSZ, 11 DT_SYMENT, and 21 is DT_DEBUG, used to hide an entry without
        // ending the array.
        std::function<void(std::vector<uint8_t>&)> corrupt;
    } cases[] = {
        {"not ELF", [](auto& b) { b[1] = 'X'; }},
        {"32-bit class", [](auto& b) { b[4] = 1; }},
        {"big-endian", [](auto& b) { b[5] = 2; }},
        {"program headers outside", [](auto& b) { set<uint64_t>(b, 32, 0xFFFFFFFFFFFF0000ull); }},
        {"no program headers", [](auto& b) { set<uint16_t>(b, 56, 0); }},
        {"program header entry too small", [](auto& b) { set<uint16_t>(b, 54, 16); }},
        {"too many program headers", [](auto& b) { set<uint16_t>(b, 56, 0xFFFF); }},
        {"load segment past the end",
         [](auto& b) {
             // Type 1 is PT_LOAD. The loop has no bound of its own and relies on the fixture
             // having such a segment.
             for (size_t i = 0;; ++i)
                 if (get<uint32_t>(b, program_header(b, i)) == 1) {
                     // Field 32 of a program header is p_filesz; twice the file size reaches past
                     // the end from whatever offset the segment starts at.
                     set<uint64_t>(b, program_header(b, i) + 32, b.size() * 2);
                     return;
                 }
         }},
        {"no dynamic segment",
         [](auto& b) {
             // Turns PT_DYNAMIC (2) into PT_NOTE (4), so the header table stays well formed but
             // leads to no dynamic array.
             for (size_t i = 0; i < get<uint16_t>(b, 56); ++i)
                 if (get<uint32_t>(b, program_header(b, i)) == 2)
                     set<uint32_t>(b, program_header(b, i), 4);
         }},
        {"string table size huge", [&](auto& b) { set<uint64_t>(b, dyn(10) + 8, 1ull << 40); }},
        {"string table in no segment",
         [&](auto& b) { set<uint64_t>(b, dyn(5) + 8, 0x7fff00000000ull); }},
        {"no string table", [&](auto& b) { set<int64_t>(b, dyn(5), 21); }},
        {"no symbol table", [&](auto& b) { set<int64_t>(b, dyn(6), 21); }},
        {"symbol entry size too small", [&](auto& b) { set<int64_t>(b, dyn(11) + 8, 8); }},
        {"needed name past the string table",
         [&](auto& b) { set<uint64_t>(b, dyn(1) + 8, 1ull << 33); }},
        {"string table without final NUL",
         [&](auto& b) {
             size_t end = section(b, ".dynstr").offset + section(b, ".dynstr").size;
             // Overwrites the last 24 bytes, the closing NUL among them, so a string that begins
             // near the end would run out of the table.
             std::fill(b.begin() + end - 24, b.begin() + end, 'x');
         }},
        {"dynsym section size huge",
         [&](auto& b) { set<uint64_t>(b, dynsym_header + 32, 1ull << 40); }},
        {"symbol name past the string table",
         [&](auto& b) { set<uint32_t>(b, section(b, ".dynsym").offset + 24 + 0, 0xFFFFFF00u); }},
        {"section headers outside", [](auto& b) { set<uint64_t>(b, 40, b.size() - 10); }},
        {"section header entry too small", [](auto& b) { set<uint16_t>(b, 58, 8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        c.corrupt(b);
        // Taken after the corruption, because the damaged image is what a failed rewriting must
        // leave as it found it.
        std::vector<uint8_t> before = b;
        EXPECT_EQ(rewrite(b), RewriteStatus::failed);
        EXPECT_EQ(b, before);
    }
}

TEST(ElfRewrite, RandomCorruptionsStayInsideTheBuffer) {
    const std::vector<uint8_t> good = fixture("elf_uses_phi.so");
    // Corrupt the parts the rewriting reads: headers, dynamic section, symbols, strings, hash,
    // and the section table at the end.
    std::vector<std::pair<size_t, size_t>> ranges = {
        {0, 64 + 56 * size_t{get<uint16_t>(good, 56)}}};
    for (const char* name : {".dynamic", ".dynsym", ".dynstr", ".gnu.hash"}) {
        Section s = section(good, name);
        ranges.push_back({s.offset, s.size});
    }
    // The section header table: e_shoff at 40, and e_shnum at 60 entries of 64 bytes each.
    ranges.push_back({get<uint64_t>(good, 40), 64 * size_t{get<uint16_t>(good, 60)}});
    // The fixed seed repeats the same corruptions on each run, so a round number in a failure
    // message can be reproduced.
    std::mt19937 random(2024);
    int outcomes[3] = {0, 0, 0};
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> b = good;
        int flips = 1 + int(random() % 4);
        for (int f = 0; f < flips; ++f) {
            // The range is drawn first and the byte within it second, so the short header range is
            // hit about as often as a long string table.
            auto [start, length] = ranges[random() % ranges.size()];
            size_t at = start + random() % length;
            // At least a quarter of the writes are zeros, which hit counts, terminators and
            // offsets harder than random values do. A write may also repeat the old byte and
            // change nothing.
            b[at] = (random() % 4 == 0) ? 0 : uint8_t(random());
        }
        std::vector<uint8_t> before = b;
        RewriteStatus status = rewrite(b);
        outcomes[int(status)]++;
        // Just a failure promises unchanged bytes; after ok the image may well differ.
        if (status == RewriteStatus::failed) {
            ASSERT_EQ(b, before) << round;
        }
    }
    // Both outcomes must turn up, or the sweep would have tested one path alone.
    EXPECT_GT(outcomes[int(RewriteStatus::ok)], 0);
    EXPECT_GT(outcomes[int(RewriteStatus::failed)], 0);
    EXPECT_EQ(outcomes[int(RewriteStatus::no_room)], 0);  // ELF names are never lengthened
}
