// Reading the archive from an executable file: the location words, the checksum of the stored
// bytes, and the inflation of a compressed archive.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mx_selfread.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t crc_of(const Bytes& bytes) {
    return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

Bytes deflated(const Bytes& bytes) {
    uLongf length = compressBound(bytes.size());
    Bytes out(length);
    EXPECT_EQ(Z_OK, compress(out.data(), &length, bytes.data(), bytes.size()));
    out.resize(length);
    return out;
}

class SelfRead : public ::testing::Test {
  protected:
    // A file of 100 bytes of "core" followed by `stored`.
    void write(const Bytes& stored) {
        const Bytes core(100, 0x7f);
        FILE* out = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(core.size(), std::fwrite(core.data(), 1, core.size(), out));
        ASSERT_EQ(stored.size(), std::fwrite(stored.data(), 1, stored.size(), out));
        std::fclose(out);
    }

    mx::ReadStatus read(const uint32_t (&words)[mx::kLocationWordCount], Bytes& archive) {
        mx::ArchiveBuffer buffer;
        mx::ReadStatus status = mx::read_archive_file(path_.c_str(), words, buffer);
        archive.assign(buffer.bytes, buffer.bytes + (buffer.bytes ? buffer.size : 0));
        mx::release_archive(buffer);
        return status;
    }

    void TearDown() override { unlink(path_.c_str()); }

    // CTest runs every case as its own process at the same time: each needs a file of its own.
    std::string path_ = testing::TempDir() + "self_read_test." +
                        testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                        std::to_string(getpid()) + ".bin";
    const Bytes archive_ = Bytes(3000, 'a');
};

TEST_F(SelfRead, StoredArchiveWithItsChecksum) {
    write(archive_);
    Bytes got;
    const uint32_t words[] = {100, 3000, 0, crc_of(archive_)};
    EXPECT_EQ(mx::ReadStatus::ok, read(words, got));
    EXPECT_EQ(archive_, got);
}

TEST_F(SelfRead, CompressedArchiveChecksumCoversTheStoredBytes) {
    const Bytes stored = deflated(archive_);
    write(stored);
    Bytes got;
    const uint32_t words[] = {100, 3000, static_cast<uint32_t>(stored.size()), crc_of(stored)};
    EXPECT_EQ(mx::ReadStatus::ok, read(words, got));
    EXPECT_EQ(archive_, got);
    const uint32_t inflated_crc[] = {100, 3000, static_cast<uint32_t>(stored.size()),
                                     crc_of(archive_)};
    EXPECT_EQ(mx::ReadStatus::read_failed, read(inflated_crc, got));
    EXPECT_TRUE(got.empty());
}

TEST_F(SelfRead, AChangedByteOrChecksumIsRefused) {
    const uint32_t crc = crc_of(archive_);
    for (size_t at : {size_t{0}, size_t{1499}, size_t{2999}}) {
        Bytes damaged = archive_;
        damaged[at] ^= 0x04;
        write(damaged);
        Bytes got;
        const uint32_t words[] = {100, 3000, 0, crc};
        EXPECT_EQ(mx::ReadStatus::read_failed, read(words, got)) << at;
        EXPECT_TRUE(got.empty());
    }
    write(archive_);
    Bytes got;
    for (uint32_t wrong : {0u, crc ^ 1u, crc ^ 0x80000000u}) {
        const uint32_t words[] = {100, 3000, 0, wrong};
        EXPECT_EQ(mx::ReadStatus::read_failed, read(words, got)) << wrong;
    }
}

TEST_F(SelfRead, UnsetWordsMeanNoArchive) {
    write(archive_);
    Bytes got;
    const uint32_t no_offset[] = {0, 3000, 0, crc_of(archive_)};
    const uint32_t no_size[] = {100, 0, 0, crc_of(archive_)};
    EXPECT_EQ(mx::ReadStatus::no_archive, read(no_offset, got));
    EXPECT_EQ(mx::ReadStatus::no_archive, read(no_size, got));
}

// The archive is mapped from the page that holds its first byte: offsets on either side of a
// page boundary read the same bytes, and an archive the file ends before is refused.
TEST_F(SelfRead, ArchiveAtAnyOffsetAndFileEndingEarly) {
    const Bytes archive = Bytes(9000, 'z');
    for (size_t core_size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8191}}) {
        SCOPED_TRACE(core_size);
        Bytes file(core_size, 0x7f);
        file.insert(file.end(), archive.begin(), archive.end());
        FILE* out = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(file.size(), std::fwrite(file.data(), 1, file.size(), out));
        std::fclose(out);
        Bytes got;
        const uint32_t words[] = {static_cast<uint32_t>(core_size), 9000, 0, crc_of(archive)};
        EXPECT_EQ(mx::ReadStatus::ok, read(words, got));
        EXPECT_EQ(archive, got);
        const uint32_t past_end[] = {static_cast<uint32_t>(core_size), 9001, 0, crc_of(archive)};
        EXPECT_EQ(mx::ReadStatus::read_failed, read(past_end, got));
        EXPECT_TRUE(got.empty());
    }
}

// The size word is not covered by the checksum: a size no stream of the stored length can
// inflate to is refused before a block of that size is asked for.
TEST_F(SelfRead, ImpossibleInflatedSizeIsRefused) {
    const Bytes stored = deflated(archive_);
    write(stored);
    Bytes got;
    const uint32_t compressed = static_cast<uint32_t>(stored.size());
    const uint32_t words[] = {100, 0xffffffffu, compressed, crc_of(stored)};
    EXPECT_EQ(mx::ReadStatus::read_failed, read(words, got));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(mx::archive_format::inflatable_to(compressed, 3000));
    EXPECT_FALSE(mx::archive_format::inflatable_to(compressed, 0xffffffffu));
}

}  // namespace
