// The packer's archive writer and core joining, checked byte for byte and against the
// launcher's own index.
#include <gtest/gtest.h>

#include <elf.h>
#include <zlib.h>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core_image.h"
#include "mx_archive.h"
#include "mx_archive_writer.h"
#include "mx_entry_kinds.h"
#include "mx_file.h"
#include "pack_error.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mx::ArchiveEntry;

// Copies the string by its length rather than up to a NUL. The bytes have no terminator of their
// own, so bytes_of("ab") is two bytes long.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds the expected file by hand, word by word, so a change in field order, byte order or offset
// base fails here even if writer and reader change together.
TEST(PackerArchive, WritesTheExactLayout) {
    const Bytes archive =
        mx::build_archive({"m.rb", bytes_of("ab")}, {{"x.so", bytes_of("E")}}, 0x01020304, 0xff);
    Bytes expected;
    // Appends a word low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02
    // 01.
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Takes the length explicitly because the name and data texts contain NULs, at which a length
    // taken from the C string would stop.
    auto text = [&](const char* t, size_t n) { expected.insert(expected.end(), t, t + n); };
    text("RUBY", 4);
    put(0x01020304);
    // The header is the 4-byte mark plus six words, 4 + 6 * 4 = 28 bytes, and the name table
    // follows directly.
    put(28);  // name table
    put(2);
    put(28 + 24 + 10);  // file table: after two rows and "m.rb\0x.so\0"
    put(2);
    // The call passes 0xff, so this also checks that bits above the low four are dropped.
    put(15);  // options: the character-code mode, the program semantics and RubyGems only
    put(1);
    // A name row is three words, and its offset counts from the start of the name table. Two rows
    // take 2 * 12 = 24 bytes, so the first name starts at 24. Its length, 4, leaves out the
    // closing NUL.
    put(24);
    put(4);
    put(2);
    // The second name starts after the first and its NUL: 24 + 4 + 1 = 29.
    put(29);
    put(4);
    text("m.rb\0x.so\0", 10);
    // File rows are four words each, the last two being the data's offset and size. The offset
    // counts from the start of the file table, so the first data follows two rows of 16 bytes, at
    // 32.
    put(1);
    put(1);
    put(32);
    put(2);
    put(2);
    put(2);
    // Data is closed by a NUL that its size does not count, so the second entry starts at 32 + 2 +
    // 1 = 35.
    put(35);
    put(1);
    text("ab\0E\0", 5);
    EXPECT_EQ(archive, expected);
}

// Placed in the file, library and module entries' data start at page boundaries of the file,
// whatever the entries before them; nothing else moves, and without them the bytes are the same.
TEST(PackerArchive, ImagesStandAtPageBoundariesOfTheFile) {
    const ArchiveEntry startup{"m.rb", bytes_of("puts 1")};
    // The list mixes what can stand before an image: short scripts and data, long images that push
    // the next one on, and an empty library that has no bytes to place. The last two entries have
    // no kind and get theirs from the .so suffix.
    const std::vector<ArchiveEntry> others = {
        {"a.rb", bytes_of("x")},
        {"libb.so.1", bytes_of(std::string(5000, 'b')), mx::kEntryLibrary},
        {"libc2.so.3", bytes_of("c"), mx::kEntryLibrary},
        {"libempty.so.1", {}, mx::kEntryLibrary},
        {"y/data", bytes_of("d"), mx::kEntryData},
        {"z.so", bytes_of("E")},
        {"zz.so", bytes_of(std::string(4097, 'z'))}};
    // The archive without placement is the baseline for the size limit below.
    const Bytes tight = mx::build_archive(startup, others, 7, 0);
    // Passing kUnplaced must give the same bytes as leaving the argument out.
    EXPECT_EQ(mx::build_archive(startup, others, 7, 0, mx::kUnplaced), tight);
    // Only the script and the data entry are kept, so an awkward start such as 4095 has nothing to
    // align and must add no padding.
    const std::vector<ArchiveEntry> no_images = {others[0], others[4]};
    EXPECT_EQ(mx::build_archive(startup, no_images, 7, 0, 4095),
              mx::build_archive(startup, no_images, 7, 0));
    // placed_at is where the archive will begin in the final file. Starts off a page boundary show
    // that padding is worked out from the position in the file, not from the offset inside the
    // archive.
    for (const uint64_t placed_at : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{123457}}) {
        SCOPED_TRACE(placed_at);
        Bytes archive = mx::build_archive(startup, others, 7, 0, placed_at);
        // Four images have data: libb.so.1, libc2.so.3, z.so and zz.so. Each needs less than one
        // alignment unit of padding, so the growth stays below four units.
        EXPECT_LT(archive.size(), tight.size() + 4 * mx::kImageAlignment);
        mx::ArchiveIndex index;
        ASSERT_EQ(mx::index_archive(archive.data(), archive.size(), index).status,
                  mx::IndexStatus::ok);
        for (const ArchiveEntry& entry : others) {
            SCOPED_TRACE(entry.name);
            const uint32_t id = mx::entry_id(index, entry.name);
            // Ids count from 1, and 0 means that the name was not found.
            ASSERT_NE(id, 0u);
            const uint8_t* data = mx::entry_data(index, id);
            ASSERT_EQ(mx::entry_size(index, id), entry.data.size());
            EXPECT_TRUE(std::equal(entry.data.begin(), entry.data.end(), data));
            // A kind of 0 on an entry leaves the choice to the name, so the test works out the
            // kind in the same way before deciding whether alignment applies.
            const uint32_t kind =
                entry.kind != 0 ? entry.kind : mx::entry_kind_by_name(entry.name, 0);
            // An empty image is skipped, since it has no data that would need a boundary.
            if ((kind == mx::kEntryLibrary || kind == mx::kEntryModule) && !entry.data.empty()) {
                // The entry's data pointer points into the archive buffer, so the difference is
                // its offset there. With placed_at 1, that offset must be one less than a multiple
                // of the alignment.
                EXPECT_EQ((placed_at + static_cast<uint64_t>(data - archive.data())) %
                              mx::kImageAlignment,
                          0u);
            }
        }
    }
}

TEST(PackerArchive, OrdersEntriesByBytesAfterTheStartupScript) {
    const Bytes archive = mx::build_archive(
        {"z.rb", bytes_of("s")},
        {{"b.rb", {}}, {"B.rb", {}}, {"a/c.rb", {}}, {"_.rb", {}}, {"\xc3\xa9.rb", {}}}, 0, 0);
    // index_archive is handed a writable buffer, which the const archive cannot give. The buffer
    // must outlive the index, whose entry data points into it.
    Bytes copy = archive;
    mx::ArchiveIndex index;
    ASSERT_EQ(mx::index_archive(copy.data(), copy.size(), index).status, mx::IndexStatus::ok);
    // Bytes compare as unsigned values: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62 and the
    // accented name starts with 0xc3. A comparison of signed chars would put that last name before
    // the others.
    const std::vector<std::string> order = {"z.rb",   "B.rb", "_.rb",
                                            "a/c.rb", "b.rb", "\xc3\xa9.rb"};
    for (uint32_t id = 1; id <= order.size(); ++id)
        EXPECT_EQ(mx::entry_name(index, id), order[id - 1]);
    EXPECT_EQ(index.startup_id, 1u);
}

// The suffix match is case-sensitive and looks at the end of the name only. A bare ".so" counts as
// a module, while "so" without the dot does not.
TEST(PackerArchive, KindFollowsTheNameSuffix) {
    struct Case {
        const char* name;
        uint32_t kind;
    };
    for (const Case& c : {Case{"a.so", 2}, Case{"dir/x.so", 2}, Case{".so", 2}, Case{"a.rb", 1},
                          Case{"a.SO", 1}, Case{"a.so.rb", 1}, Case{"so", 1}, Case{"a.dll", 1}})
        EXPECT_EQ(mx::entry_kind_by_name(c.name, mx::kEntryScript), c.kind) << c.name;
}

// Tree paths: relative, "/"-separated, no empty, "." or ".." component. Dots inside a
// component are ordinary; control characters would break a listing's lines.
TEST(PackerArchive, EntryNamesArePathsInsideTheTree) {
    // An empty result means the name is accepted. Names such as "a/..b" and "..." only look like
    // parent references, so the check must compare whole components rather than search for dots.
    for (const char* good : {"a.rb", "a/b/c.rb", ".hidden", "a/..b", "...", "x.y/z", "-", "sp ace",
                             "\xc3\xa9.rb", "~"})
        EXPECT_EQ(mx::entry_name_problem(good), "") << good;
    // The list puts the refused components at the start, in the middle and at the end, and
    // includes 0x7f, a control character that lies above the printable range.
    for (const char* bad : {"", "/", "/a", "a/", "a//b", ".", "..", "./a", "a/.", "a/../b", "a\nb",
                            "a\tb", "\x01", "a\x7f", "a\rb"})
        EXPECT_NE(mx::entry_name_problem(bad), "") << bad;
}

// A component may have as many bytes as a file name on the disk, counted in bytes (UTF-8 too),
// wherever it stands; the refusal names the component.
TEST(PackerArchive, NameComponentsAtMostAFileNameLong) {
    const std::string longest(mx::kMaxNamePart, 'x');
    const std::string over(mx::kMaxNamePart + 1, 'y');
    // Each accented letter takes two bytes, so this name has 128 characters but 256 bytes. A limit
    // counted in characters would let it through.
    std::string accents;
    while (accents.size() + 2 <= mx::kMaxNamePart + 1) accents += "\xc3\xa9";  // 256 bytes
    // The limit holds for one component, not for the whole path: the last name is more than twice
    // as long and still accepted.
    for (const std::string& good : {longest, "a/" + longest, longest + "/" + longest + "/b"})
        EXPECT_EQ(mx::entry_name_problem(good), "") << good.size();
    for (const std::string& bad : {over, "a/" + over, over + "/b.rb", "d/" + accents + "/x"}) {
        const std::string problem = mx::entry_name_problem(bad);
        EXPECT_NE(problem.find("more than the 255"), std::string::npos) << problem;
        // Only names built from the overlong y component contain a y, which tells the test which
        // component the message must quote.
        EXPECT_NE(problem.find(bad.find('y') != std::string::npos ? over : accents),
                  std::string::npos)
            << problem;
        // The writer applies the same name check and turns the problem into a PackError, here for
        // an ordinary entry and below for the startup script.
        EXPECT_THROW(mx::build_archive({"m.rb", {}}, {{bad, {}, mx::kEntryData}}, 0, 0),
                     mxpack::PackError);
    }
    EXPECT_THROW(mx::build_archive({over + ".rb", {}}, {}, 0, 0), mxpack::PackError);
}

// A directory entry carries no data and stands among the files in name order.
TEST(PackerArchive, DirectoryEntries) {
    // data/sub is given before data/a.txt, so the order expected below can only come from sorting.
    const Bytes archive = mx::build_archive({"m.rb", bytes_of("s")},
                                            {{"data/sub", {}, mx::kEntryDirectory},
                                             {"data/a.txt", bytes_of("a"), mx::kEntryData},
                                             {"empty", {}, mx::kEntryDirectory}},
                                            0, 7);
    Bytes copy = archive;
    mx::ArchiveIndex index;
    ASSERT_EQ(mx::index_archive(copy.data(), copy.size(), index).status, mx::IndexStatus::ok);
    const std::vector<std::pair<std::string, uint8_t>> rows = {
        {"m.rb", 1}, {"data/a.txt", 3}, {"data/sub", 6}, {"empty", 6}};
    for (uint32_t id = 1; id <= rows.size(); ++id) {
        EXPECT_EQ(mx::entry_name(index, id), rows[id - 1].first) << id;
        EXPECT_EQ(mx::entry_kind(index, id), rows[id - 1].second) << id;
    }
    // Id 3 is data/sub, the third row above.
    EXPECT_EQ(mx::entry_size(index, 3), 0u);
    // A directory entry with bytes is refused rather than written without them, and a directory
    // cannot be the startup entry.
    EXPECT_THROW(mx::build_archive({"m.rb", {}}, {{"d", bytes_of("x"), mx::kEntryDirectory}}, 0, 0),
                 mxpack::PackError);
    EXPECT_THROW(mx::build_archive({"d", {}, mx::kEntryDirectory}, {}, 0, 0), mxpack::PackError);
}

// Explicit kinds are written as given; load-path directories follow the files in the order
// given, whatever their names, since the launcher searches them in entry-id order.
TEST(PackerArchive, KindsAndLoadPathDirectoriesLast) {
    // plugin.rb is marked as data despite its suffix, and tool as a script without one, so an
    // explicit kind must win over the name. z/lib is given before a/lib to show that load-path
    // entries are not sorted.
    const Bytes archive = mx::build_archive({"tool", bytes_of("s"), mx::kEntryScript},
                                            {{"z/lib", {}, mx::kEntryLoadPath},
                                             {"words.txt", bytes_of("w"), mx::kEntryData},
                                             {"a/lib", {}, mx::kEntryLoadPath},
                                             {"a/lib/x.rb", bytes_of("x")},
                                             {"plugin.rb", bytes_of("p"), mx::kEntryData}},
                                            0, 3);
    Bytes copy = archive;
    mx::ArchiveIndex index;
    ASSERT_EQ(mx::index_archive(copy.data(), copy.size(), index).status, mx::IndexStatus::ok);
    struct Row {
        const char* name;
        uint8_t kind;
        uint32_t size;
    };
    // Ids 2 to 4 are the files in byte order. Ids 5 and 6 are the load-path directories as given,
    // z/lib first, with no data.
    const std::vector<Row> rows = {{"tool", 1, 1},      {"a/lib/x.rb", 1, 1}, {"plugin.rb", 3, 1},
                                   {"words.txt", 3, 1}, {"z/lib", 4, 0},      {"a/lib", 4, 0}};
    for (uint32_t id = 1; id <= rows.size(); ++id) {
        EXPECT_EQ(mx::entry_name(index, id), rows[id - 1].name) << id;
        EXPECT_EQ(mx::entry_kind(index, id), rows[id - 1].kind) << id;
        EXPECT_EQ(mx::entry_size(index, id), rows[id - 1].size) << id;
    }
}

// Each set breaks one rule and must end in a PackError instead of an archive. Only the exception
// type is checked, so the label in what tells which rule was let through.
TEST(PackerArchive, RefusesBadEntrySets) {
    struct Case {
        const char* what;
        ArchiveEntry startup;
        std::vector<ArchiveEntry> others;
    };
    // The NUL case passes its length, 3, because a plain literal would end at the NUL and become
    // the valid name "a". The module case gives no kind, so its refusal depends on the .so suffix.
    const std::vector<Case> cases = {
        {"duplicate of startup", {"m.rb", {}}, {{"m.rb", {}}}},
        {"duplicate others", {"m.rb", {}}, {{"a.rb", {}}, {"b.rb", {}}, {"a.rb", {}}}},
        {"empty name", {"m.rb", {}}, {{"", {}}}},
        {"NUL in name", {"m.rb", {}}, {{std::string("a\0b", 3), {}}}},
        {"module as startup", {"m.so", {}}, {}},
        {"data as startup", {"m.txt", {}, mx::kEntryData}, {}},
        {"load-path directory with data",
         {"m.rb", {}},
         {{"lib", bytes_of("x"), mx::kEntryLoadPath}}},
        {"directory named like a file",
         {"m.rb", {}},
         {{"lib", {}}, {"lib", {}, mx::kEntryLoadPath}}},
        {"absolute name", {"m.rb", {}}, {{"/a.rb", {}}}},
        {"absolute startup", {"/m.rb", {}}, {}},
        {"empty component", {"m.rb", {}}, {{"a//b.rb", {}}}},
        {"trailing slash", {"m.rb", {}}, {{"a/", {}}}},
        {"dot component", {"m.rb", {}}, {{"a/./b.rb", {}}}},
        {"dot-dot component", {"m.rb", {}}, {{"a/../b.rb", {}}}},
        {"dot-dot alone", {"m.rb", {}}, {{"..", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(mx::build_archive(c.startup, c.others, 0, 0), mxpack::PackError);
    }
}

// A source is read to its end whatever its size says (/proc's files say 0), and anything but a
// regular file is refused without waiting on it (a FIFO without a writer).
TEST(PackerSources, ReadToTheEndAndNeverWaited) {
    // The size of 0 is checked first because the test rests on it: a reader that trusted the
    // reported size would return nothing.
    struct stat info {};
    ASSERT_EQ(0, stat("/proc/self/status", &info));
    ASSERT_EQ(0, info.st_size);
    Bytes bytes;
    ASSERT_EQ(0, mx::read_whole_file("/proc/self/status", bytes));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(0u, text.find("Name:")) << text;
    // The text ends in a line end, so the last line was not cut off.
    EXPECT_EQ('\n', text.back());

    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tq-sources-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/fifo";
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none does
    // here, so such a reader would hang the test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    bool opened = false;
    // The buffer starts filled, so the emptiness check below shows that a refused read clears what
    // an earlier one left.
    bytes = bytes_of("left over");
    // The result is an errno value. The opened flag is set even though the read is refused, which
    // lets a caller tell a file of the wrong type from one that could not be opened.
    EXPECT_EQ(EINVAL, mx::read_whole_file(fifo.c_str(), bytes, &opened));
    EXPECT_TRUE(opened);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(EISDIR, mx::read_whole_file(dir, bytes, &opened));
    // The FIFO goes first because rmdir removes only empty directories.
    unlink(fifo.c_str());
    rmdir(dir);
}

// A minimal ELF64 file: header, a 16-byte ".mxloc" PROGBITS section, a section-name table
// and the section headers (null, .mxloc, .shstrtab).
constexpr size_t kWordsSize = 16;

// The defaults give a core that can be joined, and the parameters spoil one property of .mxloc at
// a time. The header takes bytes 0 to 63, the words 64 to 79 and the 19 bytes of names 80 to 98.
// The three section headers start at 99, which makes 291 bytes in all.
Bytes tiny_core(uint32_t type = SHT_PROGBITS, uint64_t flags = SHF_ALLOC | SHF_WRITE,
                uint64_t section_size = kWordsSize) {
    const char names[] = "\0.mxloc\0.shstrtab\0";
    Bytes image(sizeof(Elf64_Ehdr) + kWordsSize + sizeof names, 0);
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_type = ET_EXEC;
    // The section headers are appended last, so their offset is the image's size at this point.
    // Anything added to the image between here and that append would make e_shoff wrong.
    header.e_shoff = image.size();
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 2;
    std::memcpy(image.data(), &header, sizeof header);
    std::memcpy(image.data() + sizeof header + kWordsSize, names, sizeof names);
    Elf64_Shdr sections[3]{};
    // Section 0 stays zeroed, as ELF requires of the null section. The name values 1 and 8 are
    // offsets into names, just past the NUL before each name.
    sections[1].sh_name = 1;
    sections[1].sh_type = type;
    sections[1].sh_flags = flags;
    sections[1].sh_offset = sizeof header;
    // This sets only the size the header claims. The image keeps its 16 bytes of words, so a test
    // can claim a section that runs past the file.
    sections[1].sh_size = section_size;
    sections[2].sh_name = 8;
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = sizeof header + kWordsSize;
    sections[2].sh_size = sizeof names;
    const size_t at = image.size();
    image.resize(at + sizeof sections);
    std::memcpy(image.data() + at, sections, sizeof sections);
    return image;
}

TEST(PackerCore, JoinsAndExtractsStoredAndCompressed) {
    const Bytes core = tiny_core();
    // The 500 equal bytes make the archive compress well, which the size comparison below needs.
    const Bytes archive =
        mx::build_archive({"main.rb", bytes_of("puts 1\n")},
                          {{"lib.rb", bytes_of("x" + std::string(500, 'y'))}}, 0, 3);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        const Bytes joined = mxpack::join_core(core, archive, compress);
        ASSERT_GE(joined.size(), core.size());
        // The comparison starts after the words, at byte 80, since joining fills those in.
        EXPECT_TRUE(std::equal(core.begin() + sizeof(Elf64_Ehdr) + kWordsSize, core.end(),
                               joined.begin() + sizeof(Elf64_Ehdr) + kWordsSize));
        const mxpack::LocationWords words = mxpack::read_location_words(joined);
        EXPECT_EQ(words.file_offset, sizeof(Elf64_Ehdr));
        // The words are, in order, the archive's offset, its unpacked size, its compressed size
        // and a checksum. The archive starts exactly where the core ends.
        EXPECT_EQ(words.words[0], core.size());
        EXPECT_EQ(words.words[1], archive.size());
        // A compressed size of 0 marks an archive stored as it is.
        EXPECT_EQ(words.words[2], compress ? joined.size() - core.size() : 0u);
        // The checksum covers the bytes as they stand in the file, so for a compressed archive it
        // is taken after compression.
        EXPECT_EQ(words.words[3], crc32(0, joined.data() + core.size(),
                                        static_cast<uInt>(joined.size() - core.size())));
        if (compress) {
            EXPECT_LT(joined.size() - core.size(), archive.size());
        }
        EXPECT_EQ(mxpack::extract_archive(joined), archive);
        Bytes extracted = mxpack::extract_archive(joined);
        // The columns are id, kind, size and name. "puts 1" with its line end is 7 bytes, and x
        // with 500 y is 501.
        EXPECT_EQ(mxpack::list_entries(extracted), "1 1 7 main.rb\n2 1 501 lib.rb\n");
        // A joined core cannot be joined again.
        EXPECT_THROW(mxpack::join_core(joined, archive, false), mxpack::PackError);
    }
}

TEST(PackerCore, RefusesUnsuitableCores) {
    struct Case {
        const char* what;
        Bytes core;
    };
    Bytes not_elf = tiny_core();
    not_elf[1] = 'X';
    Bytes elf32 = tiny_core();
    elf32[EI_CLASS] = ELFCLASS32;
    Bytes headers_outside = tiny_core();
    // One byte less makes the last section header run past the end of the file.
    headers_outside.resize(headers_outside.size() - 1);
    Bytes bad_strndx = tiny_core();
    // With three sections the valid indexes are 0 to 2, so 3 is the first one outside.
    reinterpret_cast<Elf64_Ehdr*>(bad_strndx.data())->e_shstrndx = 3;
    Bytes huge_shoff = tiny_core();
    // Adding the 192 bytes of headers to this offset wraps around to 183, which lies inside the
    // 291-byte file. The bounds check therefore must not rely on the plain sum.
    reinterpret_cast<Elf64_Ehdr*>(huge_shoff.data())->e_shoff = ~uint64_t{0} - 8;
    Bytes renamed = tiny_core();
    renamed[sizeof(Elf64_Ehdr) + kWordsSize + 2] = 'X';  // ".Xxloc"
    // Four words need 16 bytes, so sections of 8 and 12 are both too small. Extraction must refuse
    // these cores as well, because it finds the words through the same section.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"not ELF", not_elf},
        {"ELF32", elf32},
        {"section headers outside", headers_outside},
        {"name table index", bad_strndx},
        {"section header offset", huge_shoff},
        {"no .mxloc", renamed},
        {"NOBITS", tiny_core(SHT_NOBITS)},
        {"not allocated", tiny_core(SHT_PROGBITS, 0)},
        {"too small", tiny_core(SHT_PROGBITS, SHF_ALLOC, 8)},
        {"three words only", tiny_core(SHT_PROGBITS, SHF_ALLOC, 12)},
        {"beyond the file", tiny_core(SHT_PROGBITS, SHF_ALLOC, 1 << 20)},
    };
    const Bytes archive = mx::build_archive({"m.rb", {}}, {}, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(mxpack::join_core(c.core, archive, false), mxpack::PackError);
        EXPECT_THROW(mxpack::extract_archive(c.core), mxpack::PackError);
    }
}

TEST(PackerCore, ExtractRefusesDamagedJoinedFiles) {
    const Bytes archive = mx::build_archive({"m.rb", bytes_of("1")}, {}, 0, 0);
    // In tiny_core the words stand directly after the ELF header.
    const size_t words = sizeof(Elf64_Ehdr);
    // Joins a fresh core and then overwrites one word, low byte first. At 0 is the offset, at 4
    // the unpacked size, at 8 the compressed size and at 12 the checksum.
    auto with = [&](bool compress, size_t at, uint32_t value) {
        Bytes joined = mxpack::join_core(tiny_core(), archive, compress);
        for (int i = 0; i < 4; ++i) joined[words + at + i] = static_cast<uint8_t>(value >> (8 * i));
        return joined;
    };
    Bytes corrupt = mxpack::join_core(tiny_core(), archive, true);
    corrupt[corrupt.size() - 3] ^= 0xff;  // damages the zlib check value
    Bytes stored_byte = mxpack::join_core(tiny_core(), archive, false);
    // The archive ends with the script's "1" and its closing NUL, so this turns the script into
    // "0". The structure stays valid and only the checksum can show the change.
    stored_byte[stored_byte.size() - 2] ^= 0x01;
    Bytes compressed_byte = mxpack::join_core(tiny_core(), archive, true);
    compressed_byte[tiny_core().size() + 3] ^= 0x10;
    // The checksum covers the archive bytes and not the words, so it still matches where only the
    // unpacked size is off by one. Those two cases must fail on the inflated length instead.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"unjoined", tiny_core()},
        {"offset 0", with(false, 0, 0)},
        {"size 0", with(false, 4, 0)},
        {"offset past the end", with(false, 0, 0xfffffff0)},
        {"size past the end", with(false, 4, 100000)},
        {"compressed size past the end", with(true, 8, 100000)},
        {"inflates short", with(true, 4, archive.size() + 1)},
        {"inflates long", with(true, 4, archive.size() - 1)},
        // No stream of the stored length inflates that far: refused before a 4 GiB block.
        {"size no stream reaches", with(true, 4, 0xffffffffu)},
        {"corrupt stream", corrupt},
        {"a stored byte changed", stored_byte},
        {"a compressed byte changed", compressed_byte},
        {"checksum word changed", with(false, 12, 0x12345678)},
    };
    for (const auto& [what, joined] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(mxpack::extract_archive(joined), mxpack::PackError);
    }
}

}  // namespace

// A minimal PE image: a DOS header whose e_lfanew points at "PE\0\0" and a few bytes after.
Bytes tiny_pe_core() {
    Bytes image(0x100, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // e_lfanew is stored low byte first, so this one byte sets it to 0x80 and the other three stay
    // zero.
    image[0x3C] = 0x80;
    std::memcpy(image.data() + 0x80, "PE\0\0", 4);
    // The varied bytes after the signature let the comparison of the joined core show a changed or
    // shifted image.
    for (size_t i = 0x84; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
    return image;
}

// Reads a word stored low byte first, whatever the host's order. Each byte is widened to unsigned
// before its shift, so a high top byte cannot overflow a signed int. The caller must make sure
// that four bytes exist at the position.
uint32_t u32_at(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

TEST(PackerCore, PeCoresTakeTheWordsInTheDosHeader) {
    const Bytes core = tiny_pe_core();
    const Bytes archive = mx::build_archive({"main.rb", bytes_of("puts 1\n")}, {}, 0, 0);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        const Bytes joined = mxpack::join_core(core, archive, compress);
        const uint32_t stored = static_cast<uint32_t>(joined.size() - core.size());
        // The words fill the 16 bytes from 0x2C to 0x3B, right before e_lfanew at 0x3C. The
        // checksum comes first here, while in an ELF core it is the fourth word.
        EXPECT_EQ(u32_at(joined, 0x30), core.size());
        EXPECT_EQ(u32_at(joined, 0x34), archive.size());
        EXPECT_EQ(u32_at(joined, 0x38), compress ? stored : 0u);
        EXPECT_EQ(u32_at(joined, 0x2C), crc32(0, joined.data() + core.size(), stored));
        // Nothing else of the core changes: the rest of the DOS header, e_lfanew, the image.
        Bytes unchanged = joined;
        // Cutting off the archive and zeroing the four words, which are zero in the fresh core,
        // must give the original bytes back.
        unchanged.resize(core.size());
        std::memset(unchanged.data() + 0x2C, 0, 16);
        EXPECT_EQ(unchanged, core);
        EXPECT_EQ(mxpack::extract_archive(joined), archive);
        EXPECT_THROW(mxpack::join_core(joined, archive, false), mxpack::PackError);
    }
    Bytes no_pe_header = core;
    no_pe_header[0x81] = 'X';
    Bytes lfanew_in_dos_header = core;
    // An offset of 0x20 would put the PE header inside the 64-byte DOS header.
    lfanew_in_dos_header[0x3C] = 0x20;
    Bytes lfanew_outside = core;
    // Setting the second byte makes the offset 0x1080, far past the 256-byte image.
    lfanew_outside[0x3D] = 0x10;
    Bytes cut = core;
    // The file now ends just before e_lfanew, so the field itself cannot be read.
    cut.resize(0x3C);
    for (const Bytes& bad : {no_pe_header, lfanew_in_dos_header, lfanew_outside, cut}) {
        EXPECT_THROW(mxpack::join_core(bad, archive, false), mxpack::PackError);
        EXPECT_THROW(mxpack::extract_archive(bad), mxpack::PackError);
    }
}
