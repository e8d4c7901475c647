// A small reader of well-formed ELF64 shared objects, independent of the code under test: it
// finds things through the section headers, to check what a rewriting changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mx_file.h"

namespace elf_test {

// Copies the bytes out, since a field may sit at an unaligned offset. The value is read in the
// host's byte order, so the file's order must match it.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t at) {
    if (at + sizeof(T) > b.size()) throw std::out_of_range("elf_test::get");
    T v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}

// Overwrites in place and never grows the image, so other offsets stay valid.
template <typename T>
void set(std::vector<uint8_t>& b, size_t at, T v) {
    if (at + sizeof(T) > b.size()) throw std::out_of_range("elf_test::set");
    std::memcpy(&b[at], &v, sizeof v);
}

// A failed read throws, so a test stops here instead of going on with an empty image.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (mx::read_whole_file(path.c_str(), bytes) != 0)
        throw std::runtime_error("cannot read " + path);
    return bytes;
}

struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t addr = 0, offset = 0, size = 0;
    size_t header = 0;  // file offset of its section header
};

// Works in two passes, because the names lie in a section that can be found only once the headers
// are read. Until then `name` holds the name's offset as decimal text: "27" is later replaced by
// the string at names + 27.
inline std::vector<Section> sections(const std::vector<uint8_t>& b) {
    // Offsets of the section table, its entry count and the index of the name section in the ELF64
    // header. Entries are taken to be 64 bytes long.
    uint64_t shoff = get<uint64_t>(b, 40);
    uint16_t shnum = get<uint16_t>(b, 60), shstrndx = get<uint16_t>(b, 62);
    std::vector<Section> out;
    for (uint16_t i = 0; i < shnum; ++i) {
        size_t h = shoff + 64 * size_t{i};
        out.push_back({std::to_string(get<uint32_t>(b, h)), get<uint32_t>(b, h + 4),
                       get<uint64_t>(b, h + 16), get<uint64_t>(b, h + 24), get<uint64_t>(b, h + 32),
                       h});
    }
    // at() throws when the index is past the table, which includes a file with no sections.
    uint64_t names = out.at(shstrndx).offset;
    for (Section& s : out) s.name = reinterpret_cast<const char*>(&b[names + std::stoul(s.name)]);
    return out;
}

// The first match wins. The whole table is parsed again on each call, so the result follows any
// change made to the bytes.
inline Section section(const std::vector<uint8_t>& b, const std::string& name) {
    for (const Section& s : sections(b))
        if (s.name == name) return s;
    throw std::runtime_error("no section " + name);
}

// The offset counts from the start of .dynstr and must point at a string ending in a zero byte.
inline std::string dynstr(const std::vector<uint8_t>& b, uint64_t offset) {
    return reinterpret_cast<const char*>(&b[section(b, ".dynstr").offset + offset]);
}

struct Symbol {
    std::string name;
    bool defined;
    bool operator==(const Symbol&) const = default;
};

// Entries are 24 bytes, and the first is the reserved null symbol, hence the start at 24. A
// section index of 0, at offset 6, marks a symbol that is imported.
inline std::vector<Symbol> dynamic_symbols(const std::vector<uint8_t>& b) {
    Section s = section(b, ".dynsym");
    std::vector<Symbol> out;
    for (uint64_t at = s.offset + 24; at < s.offset + s.size; at += 24)
        out.push_back({dynstr(b, get<uint32_t>(b, at)), get<uint16_t>(b, at + 6) != 0});
    return out;
}

// File offset of the dynamic entry with `tag` (the n-th such entry), or 0.
inline size_t dynamic_entry(const std::vector<uint8_t>& b, int64_t tag, int nth = 0) {
    Section s = section(b, ".dynamic");
    // Stops at the null tag, so spare slots behind it are not seen. `nth` drops only on a matching
    // tag: with nth = 1 the first match lowers it to 0 and the second is returned. Offset 0 can
    // mean "none" because the ELF header is there.
    for (uint64_t at = s.offset; at < s.offset + s.size; at += 16) {
        int64_t t = get<int64_t>(b, at);
        if (t == 0) break;
        if (t == tag && nth-- == 0) return at;
    }
    return 0;
}

// Tag 1 is DT_NEEDED; asking for the next one until 0 comes back keeps the order of the file.
inline std::vector<std::string> needed(const std::vector<uint8_t>& b) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
        size_t at = dynamic_entry(b, 1, i);
        if (!at) return out;
        out.push_back(dynstr(b, get<uint64_t>(b, at + 8)));
    }
}

// File offsets where two images of the same size differ.
inline std::vector<size_t> changed_offsets(const std::vector<uint8_t>& a,
                                           const std::vector<uint8_t>& b) {
    std::vector<size_t> out;
    // Compares up to the shorter length, so a difference in size needs its own check.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) out.push_back(i);
    return out;
}

// File offset of program header `index`.
inline size_t program_header(const std::vector<uint8_t>& b, size_t index) {
    // The table's start plus index times the entry size from the header: with 64 and 56, index 1
    // is at 120. The index is not compared with the header count.
    return get<uint64_t>(b, 32) + index * get<uint16_t>(b, 54);
}

}  // namespace elf_test
