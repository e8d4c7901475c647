// The pages of a packed library that its memory file leaves out and the executable's file lends
// after loading: the plan on real libraries built by the test build (tests/fixtures/elf_modules)
// and on damaged copies of them, a library loaded that way, whose constructor reads a lent
// table, and an extension module whose Init_ function does.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "mx_dynload.h"
#include "mx_elf_load.h"
#include "mx_image.h"
#include "mx_lent_pages.h"
#include "mx_memfile.h"

using namespace elf_test;

namespace {

constexpr uint64_t kPage = 4096;
constexpr int64_t kDtInit = 12, kDtInitArray = 25, kDtInitArraysz = 27;

std::string fixture_path(const std::string& name) {
    return std::string(TQ_ELF_FIXTURE_DIR) + "/" + name;
}

std::vector<uint8_t> fixture(const std::string& name) { return read_file(fixture_path(name)); }

mx::LendingPlan plan_of(const std::vector<uint8_t>& b, uint64_t minimum = 0) {
    mx::LendingPlan plan;
    EXPECT_TRUE(mx::plan_lending(b.data(), b.size(), kPage, minimum, plan));
    return plan;
}

bool lends(const std::vector<uint8_t>& b) {
    mx::LendingPlan plan;
    return mx::plan_lending(b.data(), b.size(), kPage, 0, plan);
}

bool overlaps(uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length) {
    return a < b + b_length && b < a + a_length;
}

struct Segment {
    uint32_t type, flags;
    uint64_t offset, vaddr, filesz;
};

std::vector<Segment> segments(const std::vector<uint8_t>& b) {
    std::vector<Segment> out;
    for (size_t i = 0; i < get<uint16_t>(b, 56); ++i) {
        const size_t at = program_header(b, i);
        out.push_back({get<uint32_t>(b, at), get<uint32_t>(b, at + 4), get<uint64_t>(b, at + 8),
                       get<uint64_t>(b, at + 16), get<uint64_t>(b, at + 32)});
    }
    return out;
}

}  // namespace

TEST(LentPages, OnlyWholePagesOfReadOnlySegmentsThatTheLoaderDoesNotReadAreLent) {
    const std::vector<uint8_t> b = fixture("lends.so");
    const mx::LendingPlan plan = plan_of(b);
    ASSERT_FALSE(plan.spans.empty());
    const Section table = section(b, ".rodata");
    bool table_lent = false;
    for (const mx::LentSpan& span : plan.spans) {
        SCOPED_TRACE(span.offset);
        EXPECT_EQ(span.offset % kPage, 0u);
        EXPECT_EQ(span.length % kPage, 0u);
        EXPECT_GT(span.length, 0u);
        // Inside one read-only PT_LOAD, at its place in memory; no page shared with another
        // segment's bytes or with anything else that has a program header.
        int holders = 0;
        for (const Segment& s : segments(b)) {
            const bool shares = overlaps(span.offset, span.length, s.offset - s.offset % kPage,
                                         s.filesz + s.offset % kPage);
            if (s.type == 1 && span.offset >= s.offset &&
                span.offset + span.length <= s.offset + s.filesz) {
                ++holders;
                EXPECT_EQ(s.flags & 2, 0u) << "a writable segment";
                EXPECT_EQ(span.vaddr, s.vaddr + (span.offset - s.offset));
                EXPECT_EQ(span.executable, (s.flags & 1) != 0);
            } else if (s.filesz > 0) {
                EXPECT_FALSE(shares) << "shares a page with program header type " << s.type;
            }
        }
        EXPECT_EQ(holders, 1);
        for (const char* name :
             {".dynsym", ".dynstr", ".gnu.hash", ".rela.dyn", ".dynamic", ".init_array", ".got"}) {
            const Section s = section(b, name);
            EXPECT_FALSE(overlaps(span.offset, span.length, s.offset, s.size)) << name;
        }
        EXPECT_FALSE(overlaps(span.offset, span.length, 0, kPage)) << "the headers";
        table_lent |= overlaps(span.offset, span.length, table.offset, table.size);
    }
    EXPECT_TRUE(table_lent);
    // Spans shorter than the minimum are not worth a mapping.
    for (const mx::LentSpan& span : plan_of(b, 128 * 1024).spans)
        EXPECT_GE(span.length, 128u * 1024);
    mx::LendingPlan none;
    EXPECT_FALSE(mx::plan_lending(b.data(), b.size(), kPage, 1u << 30, none));
    EXPECT_TRUE(none.spans.empty());
}

TEST(LentPages, InitialisationIsRecordedAndHeldBack) {
    std::vector<uint8_t> b = fixture("lends.so");
    const mx::LendingPlan plan = plan_of(b);
    const size_t array_entry = dynamic_entry(b, kDtInitArray);
    ASSERT_NE(array_entry, 0u);
    EXPECT_EQ(plan.init.array, get<uint64_t>(b, array_entry + 8));
    EXPECT_EQ(plan.init.array_count, get<uint64_t>(b, dynamic_entry(b, kDtInitArraysz) + 8) / 8);
    const size_t init_entry = dynamic_entry(b, kDtInit);
    EXPECT_EQ(plan.init.has_init, init_entry != 0);
    if (init_entry != 0) {
        EXPECT_EQ(plan.init.init, get<uint64_t>(b, init_entry + 8));
    }

    // The other entries keep their order; DT_NULL fills the end.
    auto entries = [](const std::vector<uint8_t>& image) {
        const Section s = section(image, ".dynamic");
        std::vector<std::pair<int64_t, uint64_t>> out;
        for (uint64_t at = s.offset; at < s.offset + s.size; at += 16)
            out.emplace_back(get<int64_t>(image, at), get<uint64_t>(image, at + 8));
        return out;
    };
    auto expected = entries(b);
    std::erase_if(expected, [](const auto& e) {
        return e.first == kDtInit || e.first == kDtInitArray || e.first == kDtInitArraysz;
    });
    expected.resize(entries(b).size(), {0, 0});
    ASSERT_TRUE(mx::hold_back_init(b.data(), b.size()));
    EXPECT_EQ(entries(b), expected);
    EXPECT_EQ(dynamic_entry(b, kDtInitArray), 0u);
    // A second time changes nothing.
    std::vector<uint8_t> again = b;
    ASSERT_TRUE(mx::hold_back_init(again.data(), again.size()));
    EXPECT_EQ(again, b);
}

TEST(LentPages, WhatCouldReadALentPageWhileLoadingLendsNothing) {
    EXPECT_FALSE(lends(fixture("lends_ifunc.so"))) << "an indirect function of its own";
    const std::vector<uint8_t> good = fixture("lends.so");
    ASSERT_TRUE(lends(good));
    const size_t soname = dynamic_entry(good, 14);
    const Section rela = section(good, ".rela.dyn");
    const Section text = section(good, ".text");
    ASSERT_NE(soname, 0u);
    ASSERT_GE(rela.size, 24u);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"text relocations", [&](auto& b) { set<int64_t>(b, soname, 22); }},
        {"DF_TEXTREL",
         [&](auto& b) { set<int64_t>(b, soname, 30), set<uint64_t>(b, soname + 8, 4); }},
        {"REL relocations", [&](auto& b) { set<int64_t>(b, soname, 17); }},
        {"RELR relocations", [&](auto& b) { set<int64_t>(b, soname, 36); }},
        {"a preinit array", [&](auto& b) { set<int64_t>(b, soname, 32); }},
        {"an indirect relocation", [&](auto& b) { set<uint32_t>(b, rela.offset + 8, 37); }},
        {"a relocation into the code",
         [&](auto& b) { set<uint64_t>(b, rela.offset, text.addr + 16); }},
        {"another machine", [&](auto& b) { set<uint16_t>(b, 18, 183); }},
        {"a table outside every segment",
         [&](auto& b) { set<uint64_t>(b, dynamic_entry(b, 6) + 8, uint64_t{1} << 40); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        EXPECT_FALSE(lends(b)) << c.what;
    }
    // Page sizes the planning cannot use.
    mx::LendingPlan plan;
    EXPECT_FALSE(mx::plan_lending(good.data(), good.size(), 0, 0, plan));
    EXPECT_FALSE(mx::plan_lending(good.data(), good.size(), 3000, 0, plan));
}

TEST(LentPages, DamagedImagesStayInsideTheBuffer) {
    const std::vector<uint8_t> good = fixture("lends.so");
    for (size_t length = 0; length < 4096; length += 7) {
        mx::LendingPlan plan;
        mx::plan_lending(good.data(), length, kPage, 0, plan);
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(length));
        mx::hold_back_init(cut.data(), cut.size());
    }
    std::vector<std::pair<size_t, size_t>> ranges = {
        {0, 64 + 56 * size_t{get<uint16_t>(good, 56)}}};
    for (const char* name : {".dynamic", ".dynsym", ".rela.dyn"}) {
        const Section s = section(good, name);
        ranges.push_back({s.offset, s.size});
    }
    std::mt19937 random(2027);
    int lent = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> b = good;
        for (int f = 1 + int(random() % 4); f > 0; --f) {
            auto [start, length] = ranges[random() % ranges.size()];
            b[start + random() % length] = random() % 4 == 0 ? 0 : uint8_t(random());
        }
        mx::LendingPlan plan;
        if (mx::plan_lending(b.data(), b.size(), kPage, 0, plan)) {
            ++lent;
            for (const mx::LentSpan& span : plan.spans)
                ASSERT_LE(span.offset + span.length, b.size()) << round;
        }
        mx::hold_back_init(b.data(), b.size());
    }
    EXPECT_GT(lent, 0);
}

namespace {

// `image` in a memory file with holes where `plan` lends, its initialisation held back, loaded
// into `handle`.
void load_held_back(const std::vector<uint8_t>& image, const mx::LendingPlan& plan,
                    mx::ModuleFile& file, void*& handle) {
    ASSERT_EQ(0, mx::make_edited_module_file(
                     image.data(), image.size(),
                     [](uint8_t* bytes, size_t size) {
                         return mx::rewrite_elf_imports(bytes, size) == mx::RewriteStatus::ok &&
                                mx::hold_back_init(bytes, size);
                     },
                     file, &plan.spans));
    handle = mx::dyn_open(file.load_path);
    ASSERT_NE(handle, nullptr) << mx::dyn_error();
}

// The lent pages put in place: mapped from the fixture file `name` where `mapped`, else (as
// where nothing can be mapped) written into the holes.
void put_lent_pages(void* handle, mx::ModuleFile& file, const std::vector<uint8_t>& image,
                    const mx::LendingPlan& plan, const char* name, bool mapped) {
    const int source = mapped ? open(fixture_path(name).c_str(), O_RDONLY) : -1;
    for (const mx::LentSpan& span : plan.spans) {
        if (mx::dyn_map_lent(handle, span, source, 0)) continue;
        EXPECT_FALSE(mapped);
        if (mx::fill_left_out(file, image.data(), span) != 0) ADD_FAILURE() << "a hole not filled";
    }
    if (source >= 0) close(source);
}

}  // namespace

// The library loaded from a memory file with holes: its constructor waits until the lent pages
// are there, whether mapped from a file that holds the image or, where none can be mapped,
// written into the holes.
TEST(LentPages, LoadedLibraryRunsItsConstructorOnceTheLentPagesAreThere) {
    const std::vector<uint8_t> image = fixture("lends.so");
    const mx::LendingPlan plan = plan_of(image);
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped from the file" : "written into the holes");
        mx::ModuleFile file;
        void* handle = nullptr;
        ASSERT_NO_FATAL_FAILURE(load_held_back(image, plan, file, handle));
        auto* inits = static_cast<int*>(dlsym(handle, "lends_inits"));
        auto* seen = static_cast<int*>(dlsym(handle, "lends_seen"));
        auto* arguments = static_cast<int*>(dlsym(handle, "lends_arguments"));
        ASSERT_TRUE(inits && seen && arguments);
        EXPECT_EQ(*inits, 0) << "the constructor ran before the pages were there";

        ASSERT_NO_FATAL_FAILURE(put_lent_pages(handle, file, image, plan, "lends.so", mapped));
        ASSERT_TRUE(mx::dyn_run_init(handle, plan.init));
        EXPECT_EQ(*inits, 1);
        EXPECT_EQ(*seen, 18);
        EXPECT_EQ(*arguments, 1);
        auto sum = reinterpret_cast<int (*)()>(dlsym(handle, "lends_sum"));
        ASSERT_NE(sum, nullptr);
        EXPECT_EQ(sum(), 18);
        mx::dyn_close(handle);
        mx::discard_module_file(file);
    }
}

// An extension module loaded the same way: it has no constructor of its own, and its Init_
// function, which the launcher calls once the loading is done, reads a table in lent pages,
// whether mapped from a file that holds the image or written into the holes.
TEST(LentPages, LoadedModuleFindsItsLentTableWhenItsInitRuns) {
    const std::vector<uint8_t> image = fixture("lends_module.so");
    const mx::LendingPlan plan = plan_of(image);
    const Section table = section(image, ".rodata");
    bool table_lent = false;
    for (const mx::LentSpan& span : plan.spans)
        table_lent |= overlaps(span.offset, span.length, table.offset, table.size);
    ASSERT_TRUE(table_lent);
    for (const bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped from the file" : "written into the holes");
        mx::ModuleFile file;
        void* handle = nullptr;
        ASSERT_NO_FATAL_FAILURE(load_held_back(image, plan, file, handle));
        auto* seen = static_cast<int*>(dlsym(handle, "lends_module_seen"));
        auto table_at = reinterpret_cast<const void* (*)()>(dlsym(handle, "lends_module_table_at"));
        auto init = reinterpret_cast<void (*)()>(dlsym(handle, "Init_lends_module"));
        ASSERT_TRUE(seen && table_at && init);

        ASSERT_NO_FATAL_FAILURE(
            put_lent_pages(handle, file, image, plan, "lends_module.so", mapped));
        ASSERT_TRUE(mx::dyn_run_init(handle, plan.init));
        EXPECT_EQ(*seen, -1) << "only its Init_ reads the table";
        init();
        EXPECT_EQ(*seen, 13);
        // The whole table is the image's, at its place in the file.
        link_map* map = nullptr;
        ASSERT_EQ(0, dlinfo(handle, RTLD_DI_LINKMAP, &map));
        const uint64_t at = reinterpret_cast<uintptr_t>(table_at()) - map->l_addr;
        constexpr size_t kTableBytes = 256 * 1024;
        ASSERT_GE(at, table.addr);
        ASSERT_LE(at - table.addr + kTableBytes, table.size);
        EXPECT_EQ(0, std::memcmp(table_at(), image.data() + table.offset + (at - table.addr),
                                 kTableBytes));
        mx::dyn_close(handle);
        mx::discard_module_file(file);
    }
}

// Bytes that are no view of the executable's file lend nothing: the image is loaded whole, and
// its own initialisation runs as the loader runs it. What the loader or the rewriting refuses
// leaves nothing loaded or open.
TEST(LentPages, AnImageOutsideTheExecutableIsLoadedWhole) {
    const std::vector<uint8_t> library = fixture("lends.so");
    mx::LoadedModule loaded;
    ASSERT_EQ(0, mx::load_archive_elf(library.data(), library.size(), loaded)) << mx::dyn_error();
    ASSERT_NE(loaded.handle, nullptr);
    EXPECT_EQ(loaded.file.fd, -1) << "the loader's mapping alone keeps it";
    auto* inits = static_cast<int*>(dlsym(loaded.handle, "lends_inits"));
    auto* seen = static_cast<int*>(dlsym(loaded.handle, "lends_seen"));
    ASSERT_TRUE(inits && seen);
    EXPECT_EQ(*inits, 1);
    EXPECT_EQ(*seen, 18);
    mx::dyn_close(loaded.handle);
    mx::discard_module_file(loaded.file);

    std::vector<uint8_t> unreadable = fixture("lends_module.so");
    set<uint16_t>(unreadable, 56, 0);  // no program headers
    mx::LoadedModule refused;
    EXPECT_EQ(mx::kEditRefused,
              mx::load_archive_elf(unreadable.data(), unreadable.size(), refused));
    EXPECT_EQ(refused.handle, nullptr);
    EXPECT_EQ(refused.file.fd, -1);
}
