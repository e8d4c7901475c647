// The archive's checksum: the same value as zlib's CRC-32 on every length, alignment and
// starting value, whichever way it is computed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "mx_crc32.h"

namespace {

TEST(Crc32, EqualsZlibOnEveryLengthAroundTheFoldingSteps) {
    std::mt19937 random(7);
    // Lengths below, at and past 64 (where folding starts) and 16 (its step), around 1024 and
    // its 256-byte steps (where the 512-bit lanes start), and large ones.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n = 1000; n <= 1600; n += 13) lengths.push_back(n);
    for (size_t n : {1023u, 1024u, 1025u, 1279u, 1280u, 1281u, 1344u, 1360u}) lengths.push_back(n);
    for (size_t n : {1000u, 4095u, 4096u, 65537u, 1000003u}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset = 0; offset < 4; ++offset) {
            std::vector<uint8_t> bytes(n + offset + 1);
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
            const uint8_t* at = bytes.data() + offset;
            for (uint32_t start : {0u, 0x12345678u, 0xffffffffu}) {
                const uint32_t expected =
                    static_cast<uint32_t>(crc32(start, at, static_cast<uInt>(n)));
                ASSERT_EQ(mx::crc32_of(at, n, start), expected)
                    << "length " << n << ", offset " << offset << ", start " << start;
            }
        }
    }
}

TEST(Crc32, KnownValues) {
    const std::string text = "123456789";
    EXPECT_EQ(mx::crc32_of(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              0xCBF43926u);
    EXPECT_EQ(mx::crc32_of(nullptr, 0), 0u);
    const std::vector<uint8_t> zeros(1 << 20, 0);
    EXPECT_EQ(mx::crc32_of(zeros.data(), zeros.size()),
              static_cast<uint32_t>(crc32(0, zeros.data(), static_cast<uInt>(zeros.size()))));
}

}  // namespace
