#include "mx_crc32.h"

#include <immintrin.h>
#include <zlib.h>

namespace mx {

namespace {

#define MX_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

// Below this the 512-bit lanes' set-up and final folding cost more than they save.
constexpr size_t kWideFoldMinimum = 1024;

MX_FOLD_TARGET __m128i load(const uint8_t* bytes, int lane) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes) + lane);
}

// `lane` carried 128 bits further (by the multipliers in `k`), with `next` added.
MX_FOLD_TARGET __m128i fold(__m128i lane, __m128i next, __m128i k) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
        next);
}

#define MX_WIDE_FOLD_TARGET __attribute__((target("avx512f,vpclmulqdq")))

MX_WIDE_FOLD_TARGET inline __m512i wide_load(const uint8_t* bytes) {
    return _mm512_loadu_si512(bytes);
}

// Each 128-bit part of `lane` carried on by the multipliers in `k`, with `next` added: the two
// products and `next` in one three-way XOR.
MX_WIDE_FOLD_TARGET inline __m512i wide_fold(__m512i lane, __m512i next, __m512i k) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lane, k, 0x00),
                                     _mm512_clmulepi64_epi128(lane, k, 0x11), next, 0x96);
}

// The 64-byte state that folding 256 bytes at a time in four 512-bit lanes reaches over
// bytes[0, size) (size at least 256, the rest left to the caller), from the CRC state `state`:
// each 128-bit part carried 2048 bits on, then the four lanes folded into one, as four 128-bit
// lanes `out` that the 64-byte folding goes on from. Returns the bytes taken.
MX_WIDE_FOLD_TARGET size_t fold_wide(uint32_t state, const uint8_t* bytes, size_t size,
                                     __m128i out[4]) {
    const __m512i k2048 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a,
                                           0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a);
    const __m512i k512 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4,
                                          0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
    __m512i x0 = _mm512_xor_si512(
        wide_load(bytes), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(state))));
    __m512i x1 = wide_load(bytes + 64), x2 = wide_load(bytes + 128), x3 = wide_load(bytes + 192);
    size_t at = 256;
    for (; size - at >= 256; at += 256) {
        x0 = wide_fold(x0, wide_load(bytes + at), k2048);
        x1 = wide_fold(x1, wide_load(bytes + at + 64), k2048);
        x2 = wide_fold(x2, wide_load(bytes + at + 128), k2048);
        x3 = wide_fold(x3, wide_load(bytes + at + 192), k2048);
    }
    x1 = wide_fold(x0, x1, k512);
    x2 = wide_fold(x1, x2, k512);
    x3 = wide_fold(x2, x3, k512);
    _mm512_storeu_si512(out, x3);
    return at;
}

bool has_wide_fold() {
    static const bool has =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return has;
}

// Folds bytes[0, size) (size a multiple of 16, at least 64) into the bit-reflected CRC state
// `state`, by the method of Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ": four 128-bit lanes folded 64 bytes at a time (after 256 bytes at a time in 512-bit
// lanes where the processor has them, for long inputs), then into one lane, then reduced to 32
// bits (Barrett). The constants are x^k mod P, bit-reflected, for the zlib polynomial.
MX_FOLD_TARGET uint32_t fold_pclmul(uint32_t state, const uint8_t* bytes, size_t size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x1, x2, x3, x4;
    if (size >= kWideFoldMinimum && has_wide_fold()) {
        __m128i lanes[4];
        const size_t taken = fold_wide(state, bytes, size, lanes);
        x1 = lanes[0], x2 = lanes[1], x3 = lanes[2], x4 = lanes[3];
        bytes += taken;
        size -= taken;
    } else {
        x1 = _mm_xor_si128(load(bytes, 0), _mm_cvtsi32_si128(static_cast<int>(state)));
        x2 = load(bytes, 1), x3 = load(bytes, 2), x4 = load(bytes, 3);
        bytes += 64;
        size -= 64;
    }
    for (; size >= 64; bytes += 64, size -= 64) {
        x1 = fold(x1, load(bytes, 0), k1k2);
        x2 = fold(x2, load(bytes, 1), k1k2);
        x3 = fold(x3, load(bytes, 2), k1k2);
        x4 = fold(x4, load(bytes, 3), k1k2);
    }
    x1 = fold(x1, x2, k3k4);
    x1 = fold(x1, x3, k3k4);
    x1 = fold(x1, x4, k3k4);
    for (; size >= 16; bytes += 16, size -= 16) x1 = fold(x1, load(bytes, 0), k3k4);

    // 128 bits to 64, then to 32, then the Barrett reduction.
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00),
                       _mm_srli_si128(x1, 4));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
    t = _mm_clmulepi64_si128(t, poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool has_pclmul() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

}  // namespace

uint32_t crc32_of(const uint8_t* bytes, size_t size, uint32_t crc) {
    if (size >= 64 && has_pclmul()) {
        const size_t folded = size & ~size_t{15};
        crc = ~fold_pclmul(~crc, bytes, folded);
        bytes += folded;
        size -= folded;
    }
    // zlib takes the rest, and everything where the processor cannot fold.
    while (size > 0) {
        const uInt part = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
        crc = static_cast<uint32_t>(::crc32(crc, bytes, part));
        bytes += part;
        size -= part;
    }
    return crc;
}

}  // namespace mx
