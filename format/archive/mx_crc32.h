// The CRC-32 of zlib (and of the archive's location word), fast on processors that carry-less
// multiply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mx {

// The CRC-32 (polynomial 0xEDB88320, as zlib's crc32) of bytes[0, size), continuing from `crc`
// (0 to start). The same value as zlib's crc32(crc, bytes, size), computed by folding 64 bytes
// at a time with carry-less multiplication where the processor has it.
uint32_t crc32_of(const uint8_t* bytes, size_t size, uint32_t crc = 0);

}  // namespace mx
