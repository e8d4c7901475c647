// Import-table rewriting of PE32 module images built in the test (pe_builder.h).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mx_image.h"
#include "pe_builder.h"

using mx::RewriteStatus;
using namespace pe_test;

namespace {

// Builds small PE images from recipes and checks the two operations that change their import
// tables in place. rewrite_pe_imports gives the descriptors of interpreter DLLs the launcher's
// name and renames their rb_require and rb_f_require imports; bind_pe_imports fills in the
// addresses for one DLL and takes its descriptors out of the directory, after the rewriting when
// both are used. A new name goes over the old one if it fits, otherwise into the room at the end
// of an .idata section, and without such room the status is no_room. PeImage keeps the offsets
// noted while building, through which the helpers read the results back. This launcher name is
// longer than the interpreter DLL names used here, so it needs the room.
const std::string kLongSelf = "a-launcher-name-over-18.bin";  // 27 characters

// The import that must stay stands between the two that change, so a walk that stopped at its
// first match or at its first miss would be noticed.
std::vector<Thunk> require_thunks() {
    return {by_name("rb_require"), by_name("rb_str_new"), by_name("rb_f_require")};
}

// An empty `phi` means that no phi module name is known yet, and "phi.so" is then left alone.
RewriteStatus rewrite(std::vector<uint8_t>& b, std::string_view self, std::string_view phi = "") {
    return mx::rewrite_pe_imports(b.data(), b.size(), self, phi);
}

// Bytes of the room region [room_end - length, room_end).
std::string room_tail(const PeImage& img, const std::vector<uint8_t>& b, size_t length) {
    // Offsets here are file offsets, and room_end is one past the last byte of the room.
    return std::string(b.begin() + img.room_end - length, b.begin() + img.room_end);
}

}  // namespace

TEST(ImageFormat, TellsFormatByFirstBytes) {
    // ELF takes four matching bytes and PE two, both in exact letter case. The ELF strings are
    // split after the 7f escape because E is a hex digit and would be read as part of it.
    struct Case {
        std::string bytes;
        mx::ImageFormat expected;
    } cases[] = {
        {std::string("\x7f"
                     "ELF\x02\x01",
                     6),
         mx::ImageFormat::elf},
        {std::string("\x7f"
                     "ELF",
                     4),
         mx::ImageFormat::elf},
        {std::string("\x7f"
                     "EL",
                     3),
         mx::ImageFormat::unknown},
        {std::string("\x7f"
                     "ELG",
                     4),
         mx::ImageFormat::unknown},
        {"MZ", mx::ImageFormat::pe},
        {"MZ\x90", mx::ImageFormat::pe},
        {"M", mx::ImageFormat::unknown},
        {"ZM", mx::ImageFormat::unknown},
        {"mz", mx::ImageFormat::unknown},
        {"", mx::ImageFormat::unknown},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(mx::image_format(b.data(), b.size()), c.expected) << "bytes: " << c.bytes;
    }
    // An empty image may come with a null pointer, so the size has to be looked at before the
    // bytes.
    EXPECT_EQ(mx::image_format(nullptr, 0), mx::ImageFormat::unknown);
}

TEST(PeRewrite, InterpreterDllNamesFitInPlaceWithoutIdata) {
    // The limits are the names of equal length: 18 characters over "mswin32-ruby16.dll", 17 over
    // "cygwin-ruby16.dll" and 8 over "ruby.exe". They fit because the old NUL serves the new name
    // too.
    struct Case {
        std::string dll, self;
    } cases[] = {
        {"mswin32-ruby16.dll", "tonquill"},
        {"mswin32-ruby16.dll", "exactly-18-chars.x"},
        {"mingw32-ruby16.dll", "a"},
        {"cygwin-ruby16.dll", "tonquill.exe"},
        {"cygwin-ruby16.dll", "seventeen-chars.x"},
        {"ruby.exe", "tq"},
        {"ruby.exe", "8chars.x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dll + " -> " + c.self);
        PeRecipe recipe;
        recipe.import_section = ".rdata";  // no ".idata": there is no room at all
        recipe.room = 0;
        recipe.imports = {{"kernel32.dll", {by_name("ExitProcess")}}, {c.dll, require_thunks()}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        // The RVA must be the same afterwards: the bytes at the old place were replaced, and the
        // descriptor was not pointed elsewhere.
        uint32_t before = name_rva(img, b, 1);
        ASSERT_EQ(rewrite(b, c.self), RewriteStatus::ok);
        EXPECT_EQ(dll_name(img, b, 1), c.self);
        EXPECT_EQ(name_rva(img, b, 1), before);
        EXPECT_EQ(dll_name(img, b, 0), "kernel32.dll");
        EXPECT_EQ(import_names(img, b, 1),
                  (std::vector<std::string>{"mx_require", "rb_str_new", "mx_f_require"}));
        // The foreign DLL's import list must come through the rewriting as it was built.
        EXPECT_EQ(import_names(img, b, 0), std::vector<std::string>{"ExitProcess"});
    }
}

TEST(PeRewrite, LongerNamesAreStackedInTheIdataRoomPassByPass) {
    PeRecipe recipe;
    // Five names of 27 characters and a NUL take 5 * 28 = 140 bytes, so 60 bytes below them must
    // stay zero.
    recipe.room = 200;
    // The order in the table differs from the order of the passes on purpose, so the places of the
    // names in the room tell which pass wrote them. The kernel32 entry imports rb_require as well,
    // to show that the DLL decides and not the function name alone.
    recipe.imports = {
        {"kernel32.dll", {by_name("rb_require")}},
        {"mswin32-ruby16.dll", require_thunks()},
        {"ruby.exe", {by_name("rb_require")}},
        {"MINGW32-RUBY16.DLL", {by_name("rb_f_require")}},
        {"cygwin-ruby16.dll", {by_name("rb_require")}},
        {"mswin32-ruby16.dll", {by_name("rb_f_require")}},
    };
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    ASSERT_EQ(rewrite(b, kLongSelf), RewriteStatus::ok);

    // Pass 1 places descriptors 1 and 5, pass 2 descriptor 3, pass 3 descriptor 4, pass 4
    // descriptor 2: each name just below the one placed before it.
    const uint32_t step = uint32_t(kLongSelf.size()) + 1;
    const size_t order[] = {1, 5, 3, 4, 2};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE("descriptor " + std::to_string(order[k]));
        // Names grow downwards from the end of the room: the first starts at room_end - 28, the
        // second at room_end - 56, the fifth at room_end - 140.
        uint32_t expected_offset = img.room_end - step * uint32_t(k + 1);
        // `difference` is the RVA less the file offset within the import section, so adding it
        // turns a place in the file into what the descriptor stores.
        EXPECT_EQ(name_rva(img, b, order[k]), expected_offset + img.difference);
        EXPECT_EQ(dll_name(img, b, order[k]), kLongSelf);
        EXPECT_EQ(b[expected_offset + kLongSelf.size()], 0);
    }
    EXPECT_EQ(dll_name(img, b, 0), "kernel32.dll");
    EXPECT_EQ(import_names(img, b, 0), std::vector<std::string>{"rb_require"});
    EXPECT_EQ(import_names(img, b, 1),
              (std::vector<std::string>{"mx_require", "rb_str_new", "mx_f_require"}));
    EXPECT_EQ(import_names(img, b, 2), std::vector<std::string>{"mx_require"});
    EXPECT_EQ(import_names(img, b, 3), std::vector<std::string>{"mx_f_require"});
    EXPECT_EQ(import_names(img, b, 4), std::vector<std::string>{"mx_require"});
    EXPECT_EQ(import_names(img, b, 5), std::vector<std::string>{"mx_f_require"});
    // Nothing below the placed names was touched.
    uint32_t lowest = img.room_end - 5 * step;
    // Covers the file offsets from room_end - 200 up to but not including room_end - 140.
    for (uint32_t at = img.room_end - 200; at < lowest; ++at) ASSERT_EQ(b[at], 0) << at;
}

TEST(PeRewrite, RoomMustHoldTheNameAndItsNul) {
    // 28 bytes. A room of 27 would hold the characters but not the NUL, and must be refused.
    const uint32_t needed = uint32_t(kLongSelf.size()) + 1;
    struct Case {
        uint32_t room;
        RewriteStatus expected;
    } cases[] = {
        {0, RewriteStatus::no_room},
        {needed - 1, RewriteStatus::no_room},
        {needed, RewriteStatus::ok},
        {needed + 1, RewriteStatus::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room));
        PeRecipe recipe;
        recipe.room = c.room;
        recipe.imports = {{"mswin32-ruby16.dll", require_thunks()}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        ASSERT_EQ(rewrite(b, kLongSelf), c.expected);
        if (c.expected == RewriteStatus::ok) {
            // Compares the last 28 bytes of the room, terminator included, so the name must end
            // exactly at the room's end.
            EXPECT_EQ(room_tail(img, b, needed), kLongSelf + '\0');
            EXPECT_EQ(dll_name(img, b, 0), kLongSelf);
        } else {
            EXPECT_EQ(b, img.bytes);  // nothing before the failing pass changed anything
        }
    }
}

TEST(PeRewrite, NoRoomStopsTheRewritingButEarlierChangesStay) {
    PeRecipe recipe;
    // Without room a name can only be replaced where it stands, so the length of each old name
    // decides how far the rewriting gets.
    recipe.room = 0;
    recipe.imports = {{"ruby.exe", {by_name("rb_require")}},
                      {"mswin32-ruby16.dll", {by_name("rb_require")}}};
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    // Pass 1 fits "tonquill.exe" (12) in place; pass 4 needs room for it over "ruby.exe" (8).
    ASSERT_EQ(rewrite(b, "tonquill.exe"), RewriteStatus::no_room);
    // A no_room result therefore does not mean an untouched image: what earlier passes placed
    // remains, and a caller who needs the old bytes must keep a copy.
    EXPECT_EQ(dll_name(img, b, 1), "tonquill.exe");
    EXPECT_EQ(dll_name(img, b, 0), "ruby.exe");
    // Functions are renamed after the passes over the DLL names, so even the descriptor that got
    // its new name still imports rb_require.
    EXPECT_EQ(import_names(img, b, 1), std::vector<std::string>{"rb_require"});  // never reached
}

TEST(PeRewrite, RoomComesOnlyFromASectionNamedIdataInAnyCase) {
    // The whole section name counts: one letter more, one less or a missing dot makes it another
    // section, while letter case does not matter.
    struct Case {
        std::string section;
        RewriteStatus expected;
    } cases[] = {
        {".idata", RewriteStatus::ok},       {".IDATA", RewriteStatus::ok},
        {".IData", RewriteStatus::ok},       {".rdata", RewriteStatus::no_room},
        {".idatax", RewriteStatus::no_room}, {".idat", RewriteStatus::no_room},
        {"idata", RewriteStatus::no_room},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        PeRecipe recipe;
        recipe.import_section = c.section;
        // Ample room in each case, so that a refusal can come from the section's name alone.
        recipe.room = 100;
        recipe.imports = {{"ruby.exe", require_thunks()}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        ASSERT_EQ(rewrite(b, kLongSelf), c.expected);
        // With no_room the old DLL name must still be readable through the descriptor.
        EXPECT_EQ(dll_name(img, b, 0), c.expected == RewriteStatus::ok ? kLongSelf : "ruby.exe");
    }
}

TEST(PeRewrite, SeparateIdataRoomIsUsedOnlyWhenMappedLikeTheImportSection) {
    // A placed name is stored as its file offset plus the import section's difference. In a
    // section mapped with another difference that sum would point somewhere else, so its room must
    // not be used.
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "same difference" : "other difference");
        PeRecipe recipe;
        recipe.import_section = ".rdata";
        recipe.room = 0;
        recipe.extra_idata = true;
        recipe.extra_same_difference = same;
        recipe.imports = {{"mswin32-ruby16.dll", require_thunks()}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        RewriteStatus status = rewrite(b, kLongSelf);
        if (same) {
            ASSERT_EQ(status, RewriteStatus::ok);
            // The name and its NUL, 28 bytes, end exactly at the end of the extra section's room.
            uint32_t placed = img.extra_room_end - uint32_t(kLongSelf.size()) - 1;
            EXPECT_EQ(name_rva(img, b, 0), placed + img.difference);
            EXPECT_EQ(dll_name(img, b, 0), kLongSelf);
            EXPECT_EQ(import_names(img, b, 0)[0], "mx_require");
        } else {
            ASSERT_EQ(status, RewriteStatus::no_room);
            // Nothing else was changed before the missing room was found, so the image must equal
            // the built one.
            EXPECT_EQ(b, img.bytes);
        }
    }
}

TEST(PeRewrite, DllNamesMatchInAnyLetterCase) {
    const char* names[] = {"MSWIN32-RUBY16.DLL", "Mingw32-Ruby16.Dll", "CYGWIN-ruby16.DLL",
                           "Ruby.Exe", "RUBY.EXE"};
    for (const char* dll : names) {
        SCOPED_TRACE(dll);
        PeRecipe recipe;
        recipe.imports = {{dll, require_thunks()}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        // Six characters fit over each of these names, so the letter case of the old name is what
        // is tested and the room plays no part. The new name keeps its own capitals.
        ASSERT_EQ(rewrite(b, "Tq.exe"), RewriteStatus::ok);
        EXPECT_EQ(dll_name(img, b, 0), "Tq.exe");
        EXPECT_EQ(import_names(img, b, 0)[0], "mx_require");
    }
}

TEST(PeRewrite, OnlyExactNamedImportsFromTheSelfFileAreRenamed) {
    PeRecipe recipe;
    // Function names are compared exactly, unlike DLL names: another case, one character more or
    // one less is a different function, and an ordinal has no name to compare. The neighbours of
    // the two real names in the list check each of these.
    recipe.imports = {
        {"mswin32-ruby16.dll",
         {by_name("rb_require"), by_ordinal(7), by_name("RB_require"), by_name("rb_require_x"),
          by_name("rb_requir"), by_name("Rb_f_require"), by_name("rb_f_require")}},
        {"kernel32.dll", {by_name("rb_require"), by_name("rb_f_require")}},
        // A module already importing from the launcher by its own name, in other letter case.
        {"TQ.EXE", {by_name("rb_f_require"), by_ordinal(3)}},
    };
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    ASSERT_EQ(rewrite(b, "tq.exe"), RewriteStatus::ok);
    // Ordinal imports are listed as # and the number; they must come through unchanged and must
    // not end the walk.
    EXPECT_EQ(import_names(img, b, 0),
              (std::vector<std::string>{"mx_require", "#7", "RB_require", "rb_require_x",
                                        "rb_requir", "Rb_f_require", "mx_f_require"}));
    EXPECT_EQ(import_names(img, b, 1), (std::vector<std::string>{"rb_require", "rb_f_require"}));
    // The DLL name needed no replacing here, yet its imports are renamed: the functions are sought
    // under the launcher's name in any letter case.
    EXPECT_EQ(import_names(img, b, 2), (std::vector<std::string>{"mx_f_require", "#3"}));
}

TEST(PeRewrite, LookupTableIsOriginalFirstThunkElseFirstThunk) {
    // A descriptor can name its functions through OriginalFirstThunk, or through FirstThunk when
    // the former is zero. With neither there is nothing to follow, which is no error.
    struct Case {
        Tables tables;
        std::string expected;
    } cases[] = {
        {Tables::both, "mx_require"},
        {Tables::first_thunk_only, "mx_require"},
        {Tables::none, "rb_require"},  // skipped: nothing to walk
    };
    for (const Case& c : cases) {
        PeRecipe recipe;
        recipe.imports = {{"ruby.exe", {by_name("rb_require")}, c.tables}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        ASSERT_EQ(rewrite(b, "tq.exe"), RewriteStatus::ok);
        // The hint/name entry directly follows the two tables of the single descriptor.
        std::string name = c_string(b, img.descriptors + 40 + 16 + 2);
        EXPECT_EQ(name, c.expected) << int(c.tables);
    }
    // With a lookup table present the address table is never followed, even when bad.
    PeRecipe recipe;
    recipe.imports = {{"ruby.exe", {by_name("rb_require")}}};
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    // Field 16 of the descriptor is FirstThunk; the value lies far outside the image, so following
    // it would make the rewriting fail.
    put32(b, img.descriptors + 16, 0xFFFFFFF0u);
    ASSERT_EQ(rewrite(b, "tq.exe"), RewriteStatus::ok);
    EXPECT_EQ(import_names(img, b, 0)[0], "mx_require");
}

TEST(PeRewrite, PhiDllNameIsReplacedOnlyOnceAPhiNameIsKnown) {
    const std::string long_phi = "memfd-phi-module.so";  // 19 characters, longer than "phi.so"
    // "phi.so" has 6 characters: "p.so" goes over it without any room, "ruby1a2b" with 8 and the
    // long name with 19 do not. "phi.dll" is not the name sought, so it stays although a phi name
    // is given and there is room.
    struct Case {
        std::string dll, phi;
        uint32_t room;
        RewriteStatus expected;
        std::string name_after;
    } cases[] = {
        {"phi.so", "", 64, RewriteStatus::ok, "phi.so"},
        {"phi.so", "p.so", 0, RewriteStatus::ok, "p.so"},
        {"PHI.SO", "ruby1a2b", 0, RewriteStatus::no_room, "PHI.SO"},
        {"Phi.So", long_phi, 64, RewriteStatus::ok, long_phi},
        {"phi.so", long_phi, 0, RewriteStatus::no_room, "phi.so"},
        {"phi.dll", long_phi, 64, RewriteStatus::ok, "phi.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dll + " / " + c.phi);
        PeRecipe recipe;
        recipe.room = c.room;
        recipe.imports = {{c.dll, {by_name("phi_function")}}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        ASSERT_EQ(rewrite(b, "tq.exe", c.phi), c.expected);
        EXPECT_EQ(dll_name(img, b, 0), c.name_after);
        // For a phi module the DLL name is all that may change; its functions keep their names
        // whatever the status.
        EXPECT_EQ(import_names(img, b, 0), std::vector<std::string>{"phi_function"});
    }
}

// Once replaced, a DLL name is no longer one of those sought, so a second run must neither place
// it again nor use up more room.
TEST(PeRewrite, SecondRewriteOfTheSameBytesChangesNothing) {
    struct Case {
        std::string self, phi;
    } cases[] = {{"tq.exe", ""}, {kLongSelf, ""}, {kLongSelf, "memfd-phi-module.so"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self);
        PeRecipe recipe;
        // The largest case takes 28 + 28 + 20 = 76 bytes, so there would be room for a second
        // placement and a repeated one would show as a difference.
        recipe.room = 200;
        recipe.imports = {{"mswin32-ruby16.dll", require_thunks()},
                          {"ruby.exe", {by_name("rb_f_require")}},
                          {"phi.so", {by_name("phi_function")}}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        ASSERT_EQ(rewrite(b, c.self, c.phi), RewriteStatus::ok);
        // Makes sure that the first run changed something, or the comparison after the second
        // would prove nothing.
        EXPECT_NE(b, img.bytes);
        std::vector<uint8_t> once = b;
        ASSERT_EQ(rewrite(b, c.self, c.phi), RewriteStatus::ok);
        EXPECT_EQ(b, once);
    }
}

TEST(PeRewrite, ImageWithoutImportDirectoryFails) {
    PeRecipe recipe;
    recipe.import_directory = false;
    recipe.imports = {{"mswin32-ruby16.dll", require_thunks()}};
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    EXPECT_EQ(rewrite(b, "tq.exe"), RewriteStatus::failed);
    EXPECT_EQ(b, img.bytes);

    // An import directory RVA that no section holds fails the same way.
    put32(b, img.nt + 128, 0x9000);
    EXPECT_EQ(rewrite(b, "tq.exe"), RewriteStatus::failed);
}

TEST(PeRewrite, OffsetsOutsideTheImageFail) {
    PeRecipe recipe;
    recipe.room = 40;
    recipe.imports = {{"mswin32-ruby16.dll", require_thunks()}};
    const PeImage img = build_pe(recipe);
    const uint32_t nt = img.nt, d = img.descriptors, diff = img.difference;
    const uint32_t size = uint32_t(img.bytes.size());
    // Section headers are 40 bytes each, so this is the second one, which describes the import
    // section.
    const uint32_t import_header = img.section_table + 40;
    struct Case {
        const char* what;
        // Offsets: 0x3C is e_lfanew; from the NT headers 6 is the section count and 20 the size of
        // the optional header; in a section header 16 is the raw size and 20 the raw pointer; in a
        // descriptor 0 is OriginalFirstThunk and 12 the Name RVA.
        std::function<void(std::vector<uint8_t>&)> corrupt;
    } cases[] = {
        {"e_lfanew far outside", [](auto& b) { put32(b, 0x3C, 0xFFFFFFF0u); }},
        {"NT headers cut by the end", [&](auto& b) { put32(b, 0x3C, size - 100); }},
        {"section count past the end", [&](auto& b) { put16(b, nt + 6, 0xFFFF); }},
        {"optional header size past the end", [&](auto& b) { put16(b, nt + 20, 0xFFF0); }},
        {"import section raw pointer past the end",
         [&](auto& b) { put32(b, import_header + 20, 0x7FFF0000u); }},
        {"descriptor Name outside", [&](auto& b) { put32(b, d + 12, 0x7FFFFFF0u); }},
        {"descriptor Name below the difference", [&](auto& b) { put32(b, d + 12, 0x10); }},
        {"matching DLL name runs into the end",
         [&](auto& b) {
             // The last five bytes of the file match the start of an interpreter name, so the
             // comparison wants a sixth byte and has to stop at the end of the image.
             std::memcpy(&b[size - 5], "mswin", 5);
             put32(b, d + 12, size - 5 + diff);
         }},
        {"lookup table outside", [&](auto& b) { put32(b, d + 0, 0xFFFFFFFFu); }},
        {"lookup table without end",
         [&](auto& b) {
             // The last four bytes become an import by ordinal 1. It is a valid entry, but its
             // terminator would lie past the end, so the walk must be bounded by the image and not
             // by the zero entry.
             put32(b, size - 4, 0x80000001u);
             put32(b, d + 0, size - 4 + diff);
         }},
        {"hint/name entry outside",
         [&](auto& b) { put32(b, get32(b, d + 0) - diff, 0x7FFFFFF0u); }},
        {"room past the end",
         [&](auto& b) { put32(b, import_header + 16, get32(b, import_header + 16) + 4096); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = img.bytes;
        c.corrupt(b);
        // The long name sends the rewriting to the room, which the case with the enlarged raw size
        // depends on. Only the status is checked here, not the bytes.
        EXPECT_EQ(rewrite(b, kLongSelf), RewriteStatus::failed);
    }
}

TEST(PeRewrite, TruncatedImagesFailAtEveryLength) {
    // The long name goes to the room at the very end of the file, so every truncation cuts
    // something the rewriting needs.
    PeRecipe recipe;
    // Exactly as much room as the name and its NUL need, 28 bytes, so even the last byte of the
    // file is one that the rewriting must reach.
    recipe.room = uint32_t(kLongSelf.size()) + 1;
    recipe.imports = {{"kernel32.dll", {by_name("ExitProcess")}},
                      {"mswin32-ruby16.dll", require_thunks()}};
    const PeImage img = build_pe(recipe);
    for (size_t n = 0; n < img.bytes.size(); ++n) {
        std::vector<uint8_t> b(img.bytes.begin(), img.bytes.begin() + n);  // exactly n bytes
        ASSERT_EQ(rewrite(b, kLongSelf, "memfd-phi-module.so"), RewriteStatus::failed) << n;
    }
    std::vector<uint8_t> whole = img.bytes;
    // The counterpart of the loop: the same call succeeds on the whole image, so the failures
    // above came from the cuts.
    EXPECT_EQ(rewrite(whole, kLongSelf, "memfd-phi-module.so"), RewriteStatus::ok);

    // In place, a truncation that keeps everything the rewriting touches may succeed, and then
    // does exactly what it does on the whole image.
    recipe.room = 0;
    const PeImage small = build_pe(recipe);
    std::vector<uint8_t> full = small.bytes;
    ASSERT_EQ(rewrite(full, "tq.exe"), RewriteStatus::ok);
    for (size_t n = 0; n < small.bytes.size(); ++n) {
        std::vector<uint8_t> b(small.bytes.begin(), small.bytes.begin() + n);
        RewriteStatus status = rewrite(b, "tq.exe");
        // How short an image may get before it fails is left open; no_room, however, must not
        // appear, since "tq.exe" fits in place.
        if (status == RewriteStatus::ok)
            ASSERT_TRUE(std::equal(b.begin(), b.end(), full.begin())) << n;
        else
            ASSERT_EQ(status, RewriteStatus::failed) << n;
    }
}

TEST(PeRewrite, RandomCorruptionsStayInsideTheBuffer) {
    PeRecipe recipe;
    // With both long names an intact image needs 28 + 28 + 20 = 76 bytes of room. The 80 given are
    // just enough, so a corrupted size or name can easily tip the result to no_room.
    recipe.room = 80;
    recipe.imports = {{"kernel32.dll", {by_name("ExitProcess"), by_ordinal(2)}},
                      {"mswin32-ruby16.dll", require_thunks()},
                      {"ruby.exe", {by_name("rb_f_require")}},
                      {"phi.so", {by_name("phi_function")}}};
    const PeImage img = build_pe(recipe);
    std::mt19937 random(12345);
    std::vector<size_t> hot;  // headers and the import table, where corruption matters
    // 120 bytes are three section headers of 40. What lies between them and the import descriptors
    // is left out, so that writes are not spent there.
    for (size_t i = 0; i < img.section_table + 120; ++i) hot.push_back(i);
    for (size_t i = img.descriptors; i < img.bytes.size(); ++i) hot.push_back(i);
    int outcomes[3] = {0, 0, 0};
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> b = img.bytes;
        int flips = 1 + int(random() % 6);
        for (int f = 0; f < flips; ++f) b[hot[random() % hot.size()]] = uint8_t(random());
        // The names alternate by round: the long launcher name in odd rounds, the phi name in two
        // rounds of three. That mixes replacing in place with placing in the room over the same
        // kinds of damage.
        RewriteStatus status =
            rewrite(b, round % 2 ? kLongSelf : "tq.exe", round % 3 ? "memfd-phi-module.so" : "");
        // Images that fail are not compared with their old bytes here, as a rewriting of PE
        // imports may stop after some changes.
        outcomes[int(status)]++;
    }
    // The corruptions reach all three outcomes, so the sweep exercised the failure paths.
    EXPECT_GT(outcomes[int(RewriteStatus::ok)], 0);
    EXPECT_GT(outcomes[int(RewriteStatus::failed)], 0);
    EXPECT_GT(outcomes[int(RewriteStatus::no_room)], 0);
}

// PE32+ (x64) images: the import directory further into the optional header, 8-byte lookup
// entries, ordinals marked by bit 63. The x64 interpreter's DLL names are sought as well.
TEST(PeRewrite, WideImagesAreRewrittenLikeNarrowOnes) {
    // The 12 characters of "tonquill.exe" fit over the x64 names of 22 and 20 characters but not
    // over the 8 of "ruby.exe", which is why that case alone moves its name.
    struct Case {
        std::string dll, self;
        bool in_place;
    } cases[] = {
        {"x64-msvcrt-ruby310.dll", "tonquill.exe", true},
        {"X64-UCRT-RUBY310.DLL", "tonquill.exe", true},
        {"ruby.exe", "tonquill.exe", false},  // longer: placed in the room
        {"mswin32-ruby16.dll", "mxcore.exe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dll + " -> " + c.self);
        PeRecipe recipe;
        recipe.wide = true;
        recipe.imports = {{"KERNEL32.dll", {by_name("rb_require"), by_ordinal(7)}},
                          {c.dll,
                           {by_name("rb_require"), by_ordinal(3), by_name("rb_f_require"),
                            by_name("rb_str_new")}}};
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        const uint32_t before = name_rva(img, b, 1);
        ASSERT_EQ(rewrite(b, c.self), RewriteStatus::ok);
        EXPECT_EQ(dll_name(img, b, 1), c.self);
        // An unchanged RVA means that the name was written over the old one; a different one means
        // that it went to the room.
        EXPECT_EQ(name_rva(img, b, 1) == before, c.in_place);
        // The ordinal stands between two names that change: a walk taking its 8-byte entry for two
        // 4-byte ones would go wrong right there.
        EXPECT_EQ(import_names(img, b, 1),
                  (std::vector<std::string>{"mx_require", "#3", "mx_f_require", "rb_str_new"}));
        // A foreign DLL keeps its name and its imports, rb_require included.
        EXPECT_EQ(dll_name(img, b, 0), "KERNEL32.dll");
        EXPECT_EQ(import_names(img, b, 0), (std::vector<std::string>{"rb_require", "#7"}));
    }
}

TEST(PeRewrite, WideImagesRefuseWhatNarrowOnesRefuse) {
    PeRecipe no_room;
    no_room.wide = true;
    // Four bytes cannot hold the 28 needed, and "ruby.exe" is too short to be overwritten.
    no_room.room = 4;
    no_room.imports = {{"ruby.exe", {by_name("rb_require")}}};
    PeImage img = build_pe(no_room);
    std::vector<uint8_t> b = img.bytes;
    EXPECT_EQ(rewrite(b, kLongSelf), RewriteStatus::no_room);

    PeRecipe no_imports;
    no_imports.wide = true;
    no_imports.import_directory = false;
    img = build_pe(no_imports);
    b = img.bytes;
    EXPECT_EQ(rewrite(b, "tonquill.exe"), RewriteStatus::failed);

    // Every prefix of a wide image that cuts into its import table is refused, without a byte
    // outside it read (the sanitizer build checks that).
    PeRecipe full;
    full.wide = true;
    full.imports = {{"x64-msvcrt-ruby310.dll", {by_name("rb_require"), by_ordinal(1)}}};
    img = build_pe(full);
    // Stops where the room begins: the new name fits in place, so a prefix that lacks nothing but
    // room holds all that the rewriting needs and could succeed.
    for (size_t size = 0; size < img.room_end - full.room; ++size) {
        std::vector<uint8_t> cut(img.bytes.begin(), img.bytes.begin() + size);
        EXPECT_NE(rewrite(cut, "tonquill.exe"), RewriteStatus::ok) << "size " << size;
    }
}

namespace {

// Addresses as a resolver gives them, made up from the name or the ordinal; 0 for names that
// start with "missing".
uint64_t made_up_address(std::string_view name, uint16_t ordinal, void* = nullptr) {
    // An address of 0 tells the binding that the import could not be resolved.
    if (name.starts_with("missing")) return 0;
    // An empty name stands for an import by ordinal: ordinal 3 gives 0x7ff700000003.
    if (name.empty()) return 0x7ff700000000u + ordinal;
    // The same name gives the same address within one run, so tests can compute the expected value
    // again. The offset is a multiple of 16 below 0x1000000, which keeps named addresses apart
    // from those of ordinals.
    return 0x7ff600000000u + std::hash<std::string_view>{}(name) % 0x100000u * 16;
}

// The entries of the address table at RVA `table`, up to its terminator.
std::vector<uint64_t> address_table(const PeImage& img, const std::vector<uint8_t>& b,
                                    uint32_t table) {
    std::vector<uint64_t> entries;
    const uint32_t step = img.wide ? 8 : 4;
    // Turns the RVA into a file offset and steps by 8 bytes for PE32+ or 4 for PE32. The loop ends
    // at a zero entry alone, so the table must have its terminator.
    for (uint32_t at = table - img.difference;; at += step) {
        // The wide entry is put together from two 32-bit halves, the low one first.
        const uint64_t e = img.wide ? uint64_t{get32(b, at)} | uint64_t{get32(b, at + 4)} << 32
                                    : uint64_t{get32(b, at)};
        if (e == 0) break;
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

TEST(PeBind, ImportsOfTheNamedDllAreBoundAndLeaveTheDirectory) {
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "PE32+" : "PE32");
        PeRecipe recipe;
        recipe.wide = wide;
        // The two descriptors to be bound alternate with foreign ones, so closing the gaps has to
        // move an entry. The second is spelled in capitals and has just an address table, whose
        // entries are both the names to look up and the places for the addresses.
        recipe.imports = {
            {"KERNEL32.dll", {by_name("Sleep")}},
            {"<self>", {by_name("mx_require"), by_ordinal(3), by_name("rb_str_new")}},
            {"msvcrt.dll", {by_name("malloc"), by_ordinal(9)}},
            {"<SELF>", {by_name("rb_eval_string")}, Tables::first_thunk_only},
        };
        PeImage img = build_pe(recipe);
        std::vector<uint8_t> b = img.bytes;
        // Saved before binding, as the descriptors that hold these RVAs are taken out of the
        // directory while the tables stay where they were.
        const uint32_t self_table = get32(b, descriptor_at(img, 1) + 16);
        const uint32_t second_self_table = get32(b, descriptor_at(img, 3) + 16);
        const std::vector<uint64_t> kernel_before =
            address_table(img, b, get32(b, descriptor_at(img, 0) + 16));
        ASSERT_EQ(mx::bind_pe_imports(b.data(), b.size(), "<self>", made_up_address),
                  RewriteStatus::ok);
        // The other descriptors move up, the places left behind end the list.
        EXPECT_EQ(dll_name(img, b, 0), "KERNEL32.dll");
        EXPECT_EQ(dll_name(img, b, 1), "msvcrt.dll");
        EXPECT_EQ(import_names(img, b, 1), (std::vector<std::string>{"malloc", "#9"}));
        // Four descriptors became two: places 2 and 3 were vacated, and place 4 held the
        // terminator from the start. All 20 bytes of each must be zero.
        for (size_t i = 2; i <= 4; ++i)
            EXPECT_EQ(std::vector<uint8_t>(b.begin() + descriptor_at(img, i),
                                           b.begin() + descriptor_at(img, i) + 20),
                      std::vector<uint8_t>(20, 0))
                << "descriptor " << i;
        // A PE32 table stores 32 bits, so the expected address is cut the same way: 0x7ff700000003
        // becomes 3.
        const uint64_t mask = wide ? ~uint64_t{0} : 0xFFFFFFFFu;
        EXPECT_EQ(address_table(img, b, self_table),
                  (std::vector<uint64_t>{made_up_address("mx_require", 0) & mask,
                                         made_up_address("", 3) & mask,
                                         made_up_address("rb_str_new", 0) & mask}));
        EXPECT_EQ(address_table(img, b, second_self_table),
                  std::vector<uint64_t>{made_up_address("rb_eval_string", 0) & mask});
        // The foreign table must not be touched, as its entries still refer to the names that the
        // loader will look up.
        EXPECT_EQ(address_table(img, b, get32(b, descriptor_at(img, 0) + 16)), kernel_before);
    }
}

TEST(PeBind, AnImportWithoutAddressLeavesTheImageAsItWas) {
    PeRecipe recipe;
    recipe.wide = true;
    // The import that can be resolved comes first, so an implementation writing addresses as it
    // goes would already have changed the table when the second one fails.
    recipe.imports = {{"<self>", {by_name("rb_str_new"), by_name("missing_function")}},
                      {"KERNEL32.dll", {by_name("Sleep")}}};
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    EXPECT_EQ(mx::bind_pe_imports(b.data(), b.size(), "<self>", made_up_address),
              RewriteStatus::unresolved);
    EXPECT_EQ(b, img.bytes);
}

// What the launcher does for an executable the loader cannot find by name: the interpreter's
// DLL names become a stand-in, rb_require becomes mx_require, and the stand-in's imports are
// bound, asked for under their new names.
TEST(PeBind, RewritingThenBindingAsksForTheLaunchersNames) {
    PeRecipe recipe;
    recipe.wide = true;
    // "<self>" has 6 characters and fits over both interpreter names, so the rewriting needs no
    // room.
    recipe.room = 0;
    recipe.imports = {{"x64-msvcrt-ruby310.dll", require_thunks()},
                      {"ruby.exe", {by_name("mx_require")}},
                      {"KERNEL32.dll", {by_name("Sleep")}}};
    PeImage img = build_pe(recipe);
    std::vector<uint8_t> b = img.bytes;
    ASSERT_EQ(rewrite(b, "<self>"), RewriteStatus::ok);
    std::vector<std::string> asked;
    // Records each name asked for, through the context pointer given to bind_pe_imports, and
    // answers with the usual made-up address.
    auto resolve = [](std::string_view name, uint16_t ordinal, void* context) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(name);
        return made_up_address(name, ordinal);
    };
    ASSERT_EQ(mx::bind_pe_imports(b.data(), b.size(), "<self>", resolve, &asked),
              RewriteStatus::ok);
    // One request for each import in table order, three from the first descriptor and one from the
    // second; the foreign "Sleep" is not asked for.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"mx_require", "rb_str_new", "mx_f_require", "mx_require"}));
    EXPECT_EQ(dll_name(img, b, 0), "KERNEL32.dll");
    // The foreign descriptor moved from place 2 to place 0, and a zero Name RVA right behind it
    // ends the list.
    EXPECT_EQ(name_rva(img, b, 1), 0u);
}

TEST(PeBind, DamagedImagesAreRefusedInsideTheBuffer) {
    PeRecipe recipe;
    recipe.wide = true;
    // The stand-in's name comes last, so every cut reaches into what binding must read.
    recipe.imports = {{"KERNEL32.dll", {by_name("Sleep")}},
                      {"<self>", {by_name("rb_str_new"), by_ordinal(1)}}};
    PeImage img = build_pe(recipe);
    // Stops at the start of the room, which binding has no use for; a longer prefix holds all it
    // reads.
    for (size_t size = 0; size < img.room_end - recipe.room; ++size) {
        std::vector<uint8_t> cut(img.bytes.begin(), img.bytes.begin() + size);
        EXPECT_NE(mx::bind_pe_imports(cut.data(), cut.size(), "<self>", made_up_address),
                  RewriteStatus::ok)
            << "size " << size;
    }
    // An address table outside the image.
    std::vector<uint8_t> b = img.bytes;
    // Field 16 is FirstThunk, the table that the addresses would be written to; its RVA has to be
    // checked against the image before anything is stored there.
    put32(b, descriptor_at(img, 1) + 16, 0x7FFFFFF0u);
    EXPECT_EQ(mx::bind_pe_imports(b.data(), b.size(), "<self>", made_up_address),
              RewriteStatus::failed);
    EXPECT_EQ(mx::bind_pe_imports(nullptr, 0, "<self>", made_up_address), RewriteStatus::failed);
}
