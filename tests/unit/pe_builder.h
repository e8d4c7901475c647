// Builds small PE32 (or PE32+) module images for the import-rewriting tests: DOS header, NT
// headers, a section table, and an import section with descriptors, lookup tables, hint/name
// entries and DLL names, optionally followed by free room and by a separate ".idata" section.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_test {

struct Thunk {
    std::string name;      // imported by name when ordinal == 0
    uint16_t ordinal = 0;  // imported by ordinal when non-zero
};

inline Thunk by_name(std::string name) { return Thunk{std::move(name), 0}; }
inline Thunk by_ordinal(uint16_t ordinal) { return Thunk{"", ordinal}; }

enum class Tables { both, first_thunk_only, none };

struct Import {
    std::string dll;
    std::vector<Thunk> thunks;
    Tables tables = Tables::both;
};

struct PeRecipe {
    std::vector<Import> imports;
    std::string import_section = ".idata";  // name of the section holding the import table
    uint32_t room = 64;                     // raw bytes past the section's used part
    bool import_directory = true;           // false: the directory's RVA is 0
    // A separate ".idata" section after the import section (use with another import_section).
    bool extra_idata = false;
    bool extra_same_difference = true;  // mapped with the import section's difference or not
    uint32_t extra_room = 64;
    bool wide = false;  // PE32+: 8-byte lookup entries, ordinals flagged by bit 63
};

struct PeImage {
    std::vector<uint8_t> bytes;
    uint32_t difference = 0;      // VirtualAddress - PointerToRawData of the import section
    uint32_t descriptors = 0;     // file offset of the first descriptor
    uint32_t room_end = 0;        // file offset just past the import section's data
    uint32_t extra_room_end = 0;  // same for the separate ".idata" section
    uint32_t nt = 0;              // file offset of the NT headers
    uint32_t section_table = 0;   // file offset of the section table
    bool wide = false;            // PE32+
};

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
inline std::string c_string(const std::vector<uint8_t>& b, size_t at) {
    std::string s;
    while (at < b.size() && b[at] != 0) s.push_back(char(b[at++]));
    return s;
}

constexpr uint32_t kTextVa = 0x1000, kTextRaw = 0x400, kTextSize = 0x200;
constexpr uint32_t kImportVa = 0x3000, kImportRaw = 0x600;

inline void put_section(std::vector<uint8_t>& b, size_t at, const std::string& name, uint32_t vsize,
                        uint32_t va, uint32_t raw_size, uint32_t raw) {
    std::memcpy(&b[at], name.data(), std::min<size_t>(name.size(), 8));
    put32(b, at + 8, vsize);
    put32(b, at + 12, va);
    put32(b, at + 16, raw_size);
    put32(b, at + 20, raw);
}

inline PeImage build_pe(const PeRecipe& recipe) {
    PeImage img;
    img.nt = 0x80;
    img.wide = recipe.wide;
    uint16_t sections = recipe.extra_idata ? 3 : 2;
    const uint16_t optional_size = recipe.wide ? 240 : 224;
    const size_t entry_size = recipe.wide ? 8 : 4;
    img.section_table = img.nt + 24 + optional_size;

    // Import section contents, laid out as: descriptors, per import its lookup table and
    // address table, hint/name entries, DLL names.
    std::vector<uint8_t> data;
    size_t n = recipe.imports.size();
    size_t at = (n + 1) * 20;
    std::vector<size_t> ilt(n), iat(n);
    for (size_t i = 0; i < n; ++i) {
        ilt[i] = at;
        at += (recipe.imports[i].thunks.size() + 1) * entry_size;
        iat[i] = at;
        at += (recipe.imports[i].thunks.size() + 1) * entry_size;
    }
    std::vector<std::vector<size_t>> hint(n);
    for (size_t i = 0; i < n; ++i)
        for (const Thunk& t : recipe.imports[i].thunks) {
            hint[i].push_back(at);
            if (t.ordinal == 0) at += (2 + t.name.size() + 1 + 1) & ~size_t{1};
        }
    std::vector<size_t> dll(n);
    for (size_t i = 0; i < n; ++i) {
        dll[i] = at;
        at += recipe.imports[i].dll.size() + 1;
    }
    data.assign(at + recipe.room, 0);
    auto rva = [](size_t off) { return uint32_t(kImportVa + off); };
    for (size_t i = 0; i < n; ++i) {
        const Import& imp = recipe.imports[i];
        size_t d = i * 20;
        put32(data, d + 0, imp.tables == Tables::both ? rva(ilt[i]) : 0);
        put32(data, d + 12, rva(dll[i]));
        put32(data, d + 16, imp.tables == Tables::none ? 0 : rva(iat[i]));
        for (size_t k = 0; k < imp.thunks.size(); ++k) {
            const Thunk& t = imp.thunks[k];
            if (recipe.wide) {
                // The ordinal flag is bit 63; bit 31 is an ordinary address bit there.
                const uint64_t entry =
                    t.ordinal ? (uint64_t{1} << 63 | t.ordinal) : uint64_t{rva(hint[i][k])};
                put64(data, ilt[i] + 8 * k, entry);
                put64(data, iat[i] + 8 * k, entry);
            } else {
                uint32_t entry = t.ordinal ? (0x80000000u | t.ordinal) : rva(hint[i][k]);
                put32(data, ilt[i] + 4 * k, entry);
                put32(data, iat[i] + 4 * k, entry);
            }
            if (t.ordinal == 0) std::memcpy(&data[hint[i][k] + 2], t.name.data(), t.name.size());
        }
        std::memcpy(&data[dll[i]], imp.dll.data(), imp.dll.size());
    }
    uint32_t used = uint32_t(at);
    uint32_t raw_size = uint32_t(data.size());

    uint32_t extra_raw = (kImportRaw + raw_size + 0xF) & ~0xFu;
    uint32_t extra_used = 0x10;
    uint32_t extra_size = extra_used + recipe.extra_room;
    size_t total = recipe.extra_idata ? extra_raw + extra_size : kImportRaw + raw_size;
    img.bytes.assign(total, 0);
    std::vector<uint8_t>& b = img.bytes;

    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, img.nt);
    std::memcpy(&b[img.nt], "PE\0\0", 4);
    put16(b, img.nt + 4, recipe.wide ? 0x8664 : 0x14C);
    put16(b, img.nt + 6, sections);
    put16(b, img.nt + 20, optional_size);
    put16(b, img.nt + 22, 0x2102);
    put16(b, img.nt + 24, recipe.wide ? 0x20B : 0x10B);
    // The data directories start 16 bytes later in PE32+ (wider stack and heap sizes).
    const uint32_t directories = recipe.wide ? 24 + 112 : 24 + 96;
    put32(b, img.nt + directories - 4, 16);
    if (recipe.import_directory) {
        put32(b, img.nt + directories + 8, kImportVa);
        put32(b, img.nt + directories + 12, uint32_t(n + 1) * 20);
    }
    put_section(b, img.section_table, ".text", 0x100, kTextVa, kTextSize, kTextRaw);
    std::memset(&b[kTextRaw], 0xCC, kTextSize);
    put_section(b, img.section_table + 40, recipe.import_section, used, kImportVa, raw_size,
                kImportRaw);
    std::memcpy(&b[kImportRaw], data.data(), data.size());
    img.difference = kImportVa - kImportRaw;
    img.descriptors = kImportRaw;
    img.room_end = kImportRaw + raw_size;
    if (recipe.extra_idata) {
        uint32_t va = recipe.extra_same_difference ? extra_raw + img.difference : 0x8000;
        put_section(b, img.section_table + 80, ".idata", extra_used, va, extra_size, extra_raw);
        img.extra_room_end = extra_raw + extra_size;
    }
    return img;
}

// Readers that follow the image's own pointers, as a loader would.
inline uint32_t descriptor_at(const PeImage& img, size_t index) {
    return img.descriptors + uint32_t(index) * 20;
}
inline uint32_t name_rva(const PeImage& img, const std::vector<uint8_t>& b, size_t index) {
    return get32(b, descriptor_at(img, index) + 12);
}
inline std::string dll_name(const PeImage& img, const std::vector<uint8_t>& b, size_t index) {
    return c_string(b, name_rva(img, b, index) - img.difference);
}
// The names imported by descriptor `index` through its lookup table ("#N" for ordinals).
inline std::vector<std::string> import_names(const PeImage& img, const std::vector<uint8_t>& b,
                                             size_t index) {
    uint32_t d = descriptor_at(img, index);
    uint32_t table = get32(b, d) ? get32(b, d) : get32(b, d + 16);
    std::vector<std::string> names;
    if (table == 0) return names;
    const uint32_t step = img.wide ? 8 : 4;
    for (uint32_t at = table - img.difference;; at += step) {
        const uint64_t e = img.wide ? uint64_t{get32(b, at)} | uint64_t{get32(b, at + 4)} << 32
                                    : uint64_t{get32(b, at)};
        if (e == 0) break;
        const uint64_t ordinal_flag = img.wide ? uint64_t{1} << 63 : uint64_t{0x80000000u};
        if (e & ordinal_flag)
            names.push_back("#" + std::to_string(e & 0xFFFF));
        else
            names.push_back(c_string(b, uint32_t(e) - img.difference + 2));
    }
    return names;
}

}  // namespace pe_test
