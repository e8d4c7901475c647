// The archive index on archive bytes: lookups, the later-row-wins rules, the choice of the
// startup script, and refusal of archives that reach outside their buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mx_archive.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds small archives from name and file rows, indexes a private copy of their bytes and checks
// what the lookups return. The rows go through build, which computes the offsets, and index_of,
// which keeps buffer and index together; patch damages a built archive at a known byte position.
// Rows are written as given, so a case can repeat an id, leave out a name or state a wrong length.
// Most refusal cases start from kSample, and their byte positions depend on its exact layout.
struct NameRow {
    uint32_t id;
    std::string name;
    int length = -1;  // the length field; -1: the name's real length
};

// One file table row with its bytes. The kind is a full 32-bit word, so a case can set bits above
// the low byte, and the id need not occur in the name table.
struct FileRow {
    uint32_t id;
    uint32_t kind;
    std::string data;
};

// Appends the value in little-endian order whatever the host: 28 becomes 1c 00 00 00.
void put(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Overwrites four bytes in the same order as put, without changing the size. The caller must keep
// at + 3 inside the vector.
void patch(Bytes& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An archive in the packed layout, with whatever rows the case needs.
Bytes build(const std::vector<NameRow>& names, const std::vector<FileRow>& files,
            uint32_t options = 0) {
    Bytes out = {'R', 'U', 'B', 'Y'};
    put(out, 1234567);
    size_t names_size = 0;
    for (const NameRow& row : names) names_size += row.name.size() + 1;
    // Header, 12 bytes per name row, then the names with their NULs. For kSample that is 28 + 36 +
    // 23 = 87.
    const uint32_t file_table = 28 + 12 * names.size() + names_size;
    put(out, 28);
    put(out, names.size());
    put(out, file_table);
    put(out, files.size());
    put(out, options);
    // Name offsets count from the start of the name table, not of the archive: with three rows the
    // first name has offset 36 and lies at byte 28 + 36 = 64.
    uint32_t offset = 12 * names.size();
    for (const NameRow& row : names) {
        put(out, row.id);
        put(out, offset);
        put(out, row.length < 0 ? row.name.size() : row.length);
        offset += row.name.size() + 1;
    }
    for (const NameRow& row : names) {
        out.insert(out.end(), row.name.begin(), row.name.end());
        out.push_back(0);
    }
    // Data offsets count from the file table in the same way: with three 16-byte rows the first
    // datum has offset 48, which is byte 87 + 48 = 135 in kSample.
    offset = 16 * files.size();
    for (const FileRow& row : files) {
        put(out, row.id);
        put(out, row.kind);
        put(out, offset);
        put(out, row.data.size());
        // The extra byte is the NUL written after each datum; the size field leaves it out.
        offset += row.data.size() + 1;
    }
    for (const FileRow& row : files) {
        out.insert(out.end(), row.data.begin(), row.data.end());
        out.push_back(0);
    }
    return out;
}

// Indexes a heap copy of exactly bytes.size() bytes, so any read past it is caught by the
// address sanitizer.
struct Indexed {
    // Kept beside the index because entry data points into it. Moving the struct moves only the
    // pointer, so the heap bytes stay where the index expects them.
    std::unique_ptr<uint8_t[]> buffer;
    mx::ArchiveIndex index;
    mx::IndexStatus status;
    std::string failed_check;
};

// Indexes the first size bytes, which lets a case cut an archive short; size must not exceed
// bytes.size().
Indexed index_of(const Bytes& bytes, size_t size) {
    Indexed result;
    result.buffer.reset(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(result.buffer.get(), bytes.data(), size);
    const mx::IndexResult indexed = mx::index_archive(result.buffer.get(), size, result.index);
    result.status = indexed.status;
    result.failed_check = indexed.failed_check;
    return result;
}

Indexed index_of(const Bytes& bytes) { return index_of(bytes, bytes.size()); }

// Tells an absent entry, whose pointer is null, from one with empty data, which gives an empty
// string.
std::string data_of(const Indexed& indexed, uint32_t id) {
    const uint8_t* data = mx::entry_data(indexed.index, id);
    return data == nullptr ? "<none>"
                           : std::string(reinterpret_cast<const char*>(data),
                                         mx::entry_size(indexed.index, id));
}

// 158 bytes in all: the file table starts at 87 and the data at 135. The ELF literal is split
// because E is a hex digit and would otherwise join the \x7f escape.
const Bytes kSample = build({{1, "main.rb"}, {2, "Lib.rb"}, {3, "gdbm.so"}}, {{1, 1, "puts 1"},
                                                                              {2, 1, "def x; end"},
                                                                              {3, 2,
                                                                               "\x7f"
                                                                               "ELF"}});

TEST(ArchiveIndex, LooksUpEveryEntryByNameAndId) {
    Indexed a = index_of(kSample);
    ASSERT_EQ(a.status, mx::IndexStatus::ok);
    EXPECT_EQ(a.index.startup_id, 1u);
    struct Case {
        const char* name;
        uint32_t id;
        uint8_t kind;
        const char* data;
    };
    for (const Case& c : {Case{"main.rb", 1, 1, "puts 1"}, Case{"Lib.rb", 2, 1, "def x; end"},
                          Case{"gdbm.so", 3, 2,
                               "\x7f"
                               "ELF"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mx::entry_id(a.index, c.name), c.id);
        EXPECT_EQ(mx::entry_name(a.index, c.id), c.name);
        EXPECT_EQ(mx::entry_kind(a.index, c.id), c.kind);
        EXPECT_EQ(data_of(a, c.id), c.data);
    }
}

TEST(ArchiveIndex, AbsentKeysGiveTheEmptyValue) {
    Indexed a = index_of(kSample);
    ASSERT_EQ(a.status, mx::IndexStatus::ok);
    // Near misses: another case, a prefix, a trailing space and the empty name. A lookup that
    // folds case or trims would find an entry here.
    for (const char* name : {"MAIN.RB", "lib.rb", "main", "main.rb ", ""})
        EXPECT_EQ(mx::entry_id(a.index, name), 0u) << name;
    // Zero, the first id past the sample's last one, and the largest value an id can have.
    for (uint32_t id : {0u, 4u, 0xffffffffu}) {
        EXPECT_EQ(mx::entry_name(a.index, id), "");
        EXPECT_EQ(mx::entry_kind(a.index, id), 0);
        EXPECT_EQ(mx::entry_data(a.index, id), nullptr);
        EXPECT_EQ(mx::entry_size(a.index, id), 0u);
    }
    EXPECT_EQ(a.index.ids_by_name.size(), 3u);  // the failed lookups left nothing behind
}

TEST(ArchiveIndex, DataPointsIntoTheBufferWithoutCopying) {
    Indexed a = index_of(kSample);
    ASSERT_EQ(a.status, mx::IndexStatus::ok);
    const uint8_t* data = mx::entry_data(a.index, 1);
    EXPECT_GE(data, a.buffer.get());
    // Equality is allowed because this is the end of the datum, one past its last byte.
    EXPECT_LE(data + mx::entry_size(a.index, 1), a.buffer.get() + kSample.size());
}

TEST(ArchiveIndex, NameIsReadUpToItsNulWhateverTheLengthField) {
    // Trusting the length 2 would give "ma", and 400 is more than the whole 101-byte archive;
    // neither changes the name.
    Indexed a = index_of(build({{1, "main.rb", 2}, {2, "x.rb", 400}}, {{1, 1, "a"}, {2, 1, "b"}}));
    ASSERT_EQ(a.status, mx::IndexStatus::ok);
    EXPECT_EQ(mx::entry_id(a.index, "main.rb"), 1u);
    EXPECT_EQ(mx::entry_name(a.index, 2), "x.rb");
}

TEST(ArchiveIndex, LaterRowsWin) {
    // Same name twice: the name finds the later id; each id keeps its own name.
    Indexed names = index_of(build({{1, "a.rb"}, {2, "a.rb"}}, {{1, 1, "one"}, {2, 1, "two"}}));
    ASSERT_EQ(names.status, mx::IndexStatus::ok);
    EXPECT_EQ(mx::entry_id(names.index, "a.rb"), 2u);
    EXPECT_EQ(mx::entry_name(names.index, 1), "a.rb");
    EXPECT_EQ(mx::entry_name(names.index, 2), "a.rb");

    // Same id twice in the name table: the id has the later name, both names find it.
    Indexed ids = index_of(build({{1, "a.rb"}, {1, "b.rb"}}, {{1, 1, "x"}}));
    ASSERT_EQ(ids.status, mx::IndexStatus::ok);
    EXPECT_EQ(mx::entry_name(ids.index, 1), "b.rb");
    EXPECT_EQ(mx::entry_id(ids.index, "a.rb"), 1u);

    // Same id twice in the file table: kind, data and size of the later row, even though the
    // earlier one was chosen as the startup script.
    Indexed files = index_of(build({{1, "m.rb"}}, {{1, 1, "first"}, {1, 2, "second!"}}));
    ASSERT_EQ(files.status, mx::IndexStatus::ok);
    EXPECT_EQ(files.index.startup_id, 1u);
    EXPECT_EQ(mx::entry_kind(files.index, 1), 2);
    EXPECT_EQ(data_of(files, 1), "second!");
}

TEST(ArchiveIndex, ChoosesTheFirstKindOneRowWithANonZeroId) {
    struct Case {
        const char* what;
        std::vector<FileRow> files;
        mx::IndexStatus status;
        uint32_t startup;
    };
    // The startup row is the first in file table order, not the one with the lowest id. Id 5 has
    // no name row and is still chosen, and 0x101 is passed over although its low byte is 1.
    const std::vector<Case> cases = {
        {"first row", {{1, 1, "a"}, {2, 1, "b"}}, mx::IndexStatus::ok, 1},
        {"after modules", {{3, 2, "m"}, {2, 1, "b"}, {1, 1, "a"}}, mx::IndexStatus::ok, 2},
        {"id 0 skipped", {{0, 1, "z"}, {5, 1, "b"}}, mx::IndexStatus::ok, 5},
        {"whole kind word", {{1, 0x101, "a"}, {2, 1, "b"}}, mx::IndexStatus::ok, 2},
        {"only modules", {{1, 2, "m"}, {2, 2, "n"}}, mx::IndexStatus::no_startup, 0},
        {"only id 0", {{0, 1, "z"}}, mx::IndexStatus::no_startup, 0},
        {"no files", {}, mx::IndexStatus::no_startup, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Indexed a = index_of(build({{1, "a.rb"}, {2, "b.rb"}}, c.files));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.index.startup_id, c.startup);
        // A refused archive must not leave its name rows behind, even though those rows are well
        // formed here.
        if (c.status != mx::IndexStatus::ok) {
            EXPECT_TRUE(a.index.ids_by_name.empty());
        }
    }
}

TEST(ArchiveIndex, KindIsTheLowByteOfTheKindWord) {
    // 0x1202 keeps only 0x02. Row 1 is there to supply a startup script, without which the index
    // would be refused.
    Indexed a = index_of(build({{1, "a.rb"}}, {{1, 1, "a"}, {2, 0x1202, "b"}}));
    ASSERT_EQ(a.status, mx::IndexStatus::ok);
    EXPECT_EQ(mx::entry_kind(a.index, 2), 2);
    EXPECT_EQ(mx::entry_name(a.index, 2), "");  // a file row without a name row
    EXPECT_EQ(data_of(a, 2), "b");
}

// The file count is tested before the name table's range; in the other order this archive would be
// malformed instead.
TEST(ArchiveIndex, FileCountZeroIsNoStartupEvenWithNameRowsOutOfRange) {
    Bytes bytes = build({{1, "a.rb"}}, {});
    patch(bytes, 8, 0xfffffff0);  // the name table is not read at all
    EXPECT_EQ(index_of(bytes).status, mx::IndexStatus::no_startup);
}

TEST(ArchiveIndex, KeepsTheOptionsWord) {
    // Values with unassigned-looking high bits are included to show that the word is stored whole,
    // with no masking or refusal.
    for (uint32_t options : {0u, 1u, 2u, 3u, 6u, 0xffffffffu}) {
        Indexed a = index_of(build({{1, "a.rb"}}, {{1, 1, "x"}}, options));
        ASSERT_EQ(a.status, mx::IndexStatus::ok);
        EXPECT_EQ(a.index.options, options);
    }
}

TEST(ArchiveIndex, MagicAndTimeStampAreNotRead) {
    Bytes bytes = kSample;
    // Clears bytes 0 to 7, the two words ahead of the name table offset.
    std::memset(bytes.data(), 0, 8);
    EXPECT_EQ(index_of(bytes).status, mx::IndexStatus::ok);
}

TEST(ArchiveIndex, RefusesFieldsThatReachOutsideTheBuffer) {
    // kSample: header 28, three name rows (36) from 28, names from 64, file table after them.
    const size_t file_table = 28 + 36 + std::string("main.rb\0Lib.rb\0gdbm.so\0", 23).size();
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    // The wrapping counts overflow a 32-bit product: 12 * 0x15555556 is 2^32 + 8, which would pass
    // as 8 bytes, and 16 * 0x10000001 would pass as 16. The huge offsets probe the same mistake in
    // additions. A file table at size - 8 leaves room for only half a row.
    const std::vector<Case> cases = {
        {"name table offset", 8, static_cast<uint32_t>(kSample.size())},
        {"name table offset huge", 8, 0xffffffff},
        {"name count", 12, 1000},
        {"name count wraps", 12, 0x15555556},
        {"file table offset", 16, static_cast<uint32_t>(kSample.size() - 8)},
        {"file count", 20, 1000},
        {"file count wraps", 20, 0x10000001},
        {"name offset", 28 + 4, static_cast<uint32_t>(kSample.size())},
        {"name offset huge", 28 + 4, 0xfffffff0},
        {"data offset", file_table + 8, static_cast<uint32_t>(kSample.size())},
        {"data offset huge", file_table + 8, 0xffffffff},
        {"data size", file_table + 12, static_cast<uint32_t>(kSample.size())},
        {"data size huge", file_table + 12, 0xffffffff},
        {"second data size", file_table + 16 + 12, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so exactly one field is wrong at a time.
        Bytes bytes = kSample;
        patch(bytes, c.at, c.value);
        Indexed a = index_of(bytes);
        EXPECT_EQ(a.status, mx::IndexStatus::malformed);
        EXPECT_TRUE(a.index.ids_by_name.empty());
        EXPECT_EQ(a.index.startup_id, 0u);
    }
}

TEST(ArchiveIndex, RefusesANameWithoutNulInsideTheBuffer) {
    // The name starts at the last byte of the archive, which is not a NUL.
    Bytes bytes = build({{1, "a.rb"}}, {{1, 1, ""}});
    // Name offsets count from byte 28, so that is subtracted: in this 62-byte archive the offset
    // is 33, and 28 + 33 = 61 is the last byte.
    patch(bytes, 28 + 4, bytes.size() - 1 - 28);
    bytes.back() = 'x';
    EXPECT_EQ(index_of(bytes).status, mx::IndexStatus::malformed);
}

TEST(ArchiveIndex, EveryTruncationIsRefusedWithinTheBuffer) {
    // The last datum's NUL is not needed; every shorter prefix is refused.
    for (size_t size = 0; size + 1 < kSample.size(); ++size) {
        Indexed a = index_of(kSample, size);
        EXPECT_NE(a.status, mx::IndexStatus::ok) << size;
    }
    EXPECT_EQ(index_of(kSample, kSample.size() - 1).status, mx::IndexStatus::ok);
    mx::ArchiveIndex empty;
    // A null buffer of size 0 gets the same answer as any archive too short for its header.
    EXPECT_EQ(mx::index_archive(nullptr, 0, empty).status, mx::IndexStatus::malformed);
}

// A refusal says which check failed, so a cut-off archive tells apart from a foreign one.
TEST(ArchiveIndex, RefusalNamesTheCheckThatFailed) {
    const std::string text = "this is not an archive, only some text of 40+ bytes";
    const Bytes foreign(text.begin(), text.end());
    // Header 28, name rows 36, names 23: the file table starts at byte 87.
    const Bytes cut_in_files = Bytes(kSample.begin(), kSample.begin() + 90);
    // Each case must fail at the check it names and pass those before it. In the foreign text,
    // bytes 8 to 11 are "not ", which read as an offset give 0x20746f6e, far past the end.
    // Dropping three bytes from kSample leaves 155, while the last datum runs from 153 to 157.
    struct Case {
        const char* what;
        Bytes bytes;
        mx::IndexStatus status;
        const char* check;
    } cases[] = {
        {"shorter than a header", Bytes(kSample.begin(), kSample.begin() + 27),
         mx::IndexStatus::malformed, "the archive is shorter than its header"},
        {"foreign bytes", foreign, mx::IndexStatus::malformed,
         "the name table lies outside the archive"},
        {"cut in the file table", cut_in_files, mx::IndexStatus::malformed,
         "the file table lies outside the archive"},
        {"cut in the data", Bytes(kSample.begin(), kSample.end() - 3), mx::IndexStatus::malformed,
         "an entry's data lies outside the archive"},
        {"no files", build({{1, "a.rb"}}, {}), mx::IndexStatus::no_startup,
         "the archive lists no files"},
        {"no script", build({{1, "a.so"}}, {{1, 2, "x"}}), mx::IndexStatus::no_startup,
         "the archive has no startup script"},
        {"whole", kSample, mx::IndexStatus::ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Indexed a = index_of(c.bytes);
        EXPECT_EQ(a.status, c.status);
        // failed_check is a std::string here, so this compares the text and not the pointers.
        EXPECT_EQ(a.failed_check, c.check);
    }
}

TEST(ArchiveIndex, ClearEmptiesEverything) {
    Indexed a = index_of(kSample);
    ASSERT_EQ(a.status, mx::IndexStatus::ok);
    mx::clear_index(a.index);
    EXPECT_EQ(a.index.startup_id, 0u);
    EXPECT_EQ(mx::entry_id(a.index, "main.rb"), 0u);
    // The buffer is still alive, so the null comes from the cleared index and not from missing
    // bytes.
    EXPECT_EQ(mx::entry_data(a.index, 1), nullptr);
}

TEST(ArchiveIndex, ReindexingReplacesThePreviousIndex) {
    Indexed a = index_of(kSample);
    Bytes other = build({{7, "other.rb"}}, {{7, 1, "x"}});
    // The same index object is filled again without a clear in between. Its data now points into
    // other, which therefore has to outlive any use of that data.
    ASSERT_EQ(mx::index_archive(other.data(), other.size(), a.index).status, mx::IndexStatus::ok);
    EXPECT_EQ(mx::entry_id(a.index, "main.rb"), 0u);
    EXPECT_EQ(a.index.startup_id, 7u);
}

}  // namespace
