// Bounds-checked little-endian access to bytes held in a buffer (archives, executables, module
// images). Every accessor takes the buffer's size and reports failure instead of touching a
// byte outside [0, size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mx::bounded {

// True when [offset, offset + length) lies inside a buffer of `size` bytes (no overflow).
inline bool fits(uint64_t offset, uint64_t length, size_t size) {
    return offset <= size && length <= size - offset;
}

// Reads an unsigned little-endian integer of N bytes at `offset` into `out`.
template <typename T>
inline bool read_le(const uint8_t* bytes, size_t size, uint64_t offset, T& out) {
    if (!fits(offset, sizeof(T), size)) return false;
    T value = 0;
    for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[offset + i]);
    out = value;
    return true;
}

// Reads the little-endian u32 at `offset`, which the caller has checked to fit.
inline uint32_t u32_at(const uint8_t* bytes, uint64_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Writes `value` little-endian at `offset`.
inline bool write_u32(uint8_t* bytes, size_t size, uint64_t offset, uint32_t value) {
    if (!fits(offset, 4, size)) return false;
    for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}

// Appends `value` little-endian.
template <typename Bytes>
inline void append_u32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class Match { equal, different, outside };

// Compares the NUL-terminated string at `offset` with `text` (exactly, or ignoring ASCII letter
// case), reading only as far as needed to decide: up to the first differing byte, or through the
// NUL after a matching prefix. `outside` when the decision would need a byte beyond the buffer.
inline Match compare_c_string(const uint8_t* bytes, size_t size, uint64_t offset,
                              std::string_view text, bool ignore_case) {
    for (size_t i = 0; i <= text.size(); ++i) {
        if (!fits(offset, i + 1, size)) return Match::outside;
        char have = static_cast<char>(bytes[offset + i]);
        if (i == text.size()) return have == '\0' ? Match::equal : Match::different;
        char want = text[i];
        if (ignore_case ? lower_ascii(have) != lower_ascii(want) : have != want)
            return Match::different;
    }
    return Match::different;
}

// The part of `name` before its first NUL: names handed over as C strings end there.
inline std::string_view until_nul(std::string_view name) {
    size_t nul = name.find('\0');
    return nul == std::string_view::npos ? name : name.substr(0, nul);
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace mx::bounded
