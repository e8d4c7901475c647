// Builds the smallest ELF64 shared object the loader's dependency tags need: one PT_LOAD over
// the whole file (addresses equal offsets), a PT_DYNAMIC, a string table and the tags asked for.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace elf_test {

struct DynamicSpec {
    std::vector<std::string> needed;
    std::string soname;          // "" for none
    std::string rpath, runpath;  // "" for none
    uint16_t machine = 62;       // x86-64
};

inline std::vector<uint8_t> build_dynamic_object(const DynamicSpec& spec) {
    std::string strings(1, '\0');
    auto add_string = [&](const std::string& text) {
        const uint64_t at = strings.size();
        strings += text;
        strings += '\0';
        return at;
    };
    std::vector<std::pair<int64_t, uint64_t>> tags;
    for (const std::string& name : spec.needed) tags.push_back({1, add_string(name)});
    if (!spec.soname.empty()) tags.push_back({14, add_string(spec.soname)});
    if (!spec.rpath.empty()) tags.push_back({15, add_string(spec.rpath)});
    if (!spec.runpath.empty()) tags.push_back({29, add_string(spec.runpath)});
    constexpr uint64_t kStrtab = 64 + 2 * 56;
    const uint64_t dynamic = (kStrtab + strings.size() + 7) & ~uint64_t{7};
    tags.push_back({5, kStrtab});
    tags.push_back({10, strings.size()});
    tags.push_back({0, 0});
    const uint64_t total = dynamic + 16 * tags.size();

    std::vector<uint8_t> out(total, 0);
    auto put = [&](uint64_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    std::memcpy(out.data(),
                "\x7f"
                "ELF",
                4);
    out[4] = 2;  // 64-bit
    out[5] = 1;  // little-endian
    out[6] = 1;
    put(16, 3, 2);  // ET_DYN
    put(18, spec.machine, 2);
    put(20, 1, 4);
    put(32, 64, 8);  // program headers
    put(52, 64, 2);
    put(54, 56, 2);
    put(56, 2, 2);
    // PT_LOAD over everything, then PT_DYNAMIC.
    put(64, 1, 4);
    put(64 + 8, 0, 8);
    put(64 + 16, 0, 8);
    put(64 + 32, total, 8);
    put(64 + 40, total, 8);
    put(120, 2, 4);
    put(120 + 8, dynamic, 8);
    put(120 + 16, dynamic, 8);
    put(120 + 32, 16 * tags.size(), 8);
    put(120 + 40, 16 * tags.size(), 8);
    std::memcpy(out.data() + kStrtab, strings.data(), strings.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        put(dynamic + 16 * i, static_cast<uint64_t>(tags[i].first), 8);
        put(dynamic + 16 * i + 8, tags[i].second, 8);
    }
    return out;
}

}  // namespace elf_test
