// The pages of a packed library that its memory file leaves out. The loader maps every segment
// from the memory file, but while it loads a library it reads only the headers, the tables the
// dynamic array points at and the writable segments it relocates; the rest (the code, the
// read-only data: 31 MB of tables in a library such as ICU's data) is first read by the library's
// own initialisation or later. So those pages need not be copied: once the library is loaded
// they are mapped from the executable's file over the loader's mapping, and only then does the
// library's initialisation run. Whatever could read them sooner leaves the library whole.
#include "mx_lent_pages.h"

#include <algorithm>
#include <cstring>

#include "mx_bytes.h"
#include "mx_elf.h"
#include "mx_elf_dynamic.h"

namespace mx {

namespace {

using bounded::fits;
using bounded::read_le;

using namespace elf64;

// The GNU address tags (DT_GNU_HASH, DT_TLSDESC_*, ...) all point at something the loader uses.
constexpr int64_t kDtAddrRangeLow = 0x6ffffe00, kDtAddrRangeHigh = 0x6ffffeff;
constexpr uint64_t kDfTextrel = 4;
constexpr uint32_t kRelIrelative = 37;  // x86-64: the loader calls the resolver it names
constexpr uint8_t kSttGnuIfunc = 10;
constexpr uint64_t kRelaSize = 24;

struct Load {
    uint64_t offset, vaddr, filesz, memsz;
    uint32_t flags;
    bool keep = false;  // holds something the loader reads
};

struct Range {
    uint64_t begin, end;
};

struct Image {
    const uint8_t* bytes;
    size_t size;
    FileHeader header;
    std::vector<Load> loads;
    std::vector<Range> kept;  // file ranges never lent
    uint64_t dynamic = 0, dynamic_count = 0;
};

// The PT_LOAD whose memory holds [vaddr, vaddr + length), or nullptr.
Load* load_holding(Image& image, uint64_t vaddr, uint64_t length) {
    for (Load& load : image.loads)
        if (vaddr >= load.vaddr && vaddr - load.vaddr <= load.memsz &&
            length <= load.memsz - (vaddr - load.vaddr))
            return &load;
    return nullptr;
}

bool read_program_headers(Image& image, uint64_t page) {
    const FileHeader& header = image.header;
    if (header.phnum == 0) return false;
    const uint64_t table_end = header.phoff + uint64_t{header.phnum} * header.phentsize;
    image.kept.push_back({0, std::max<uint64_t>(64, table_end)});
    bool has_dynamic = false;
    uint64_t dynamic_vaddr = 0, dynamic_size = 0;
    for (uint64_t i = 0; i < header.phnum; ++i) {
        ProgramHeader ph;
        if (read_program_header(image.bytes, image.size, header, i, ph) != nullptr) return false;
        if (!fits(ph.offset, ph.filesz, image.size)) return false;
        if (ph.type == kPtLoad) {
            // The loader maps each segment at its page: offset and address agree within one.
            if (ph.offset % page != ph.vaddr % page || ph.filesz > ph.memsz) return false;
            image.loads.push_back({ph.offset, ph.vaddr, ph.filesz, ph.memsz, ph.flags});
            continue;
        }
        if (ph.filesz > 0) image.kept.push_back({ph.offset, ph.offset + ph.filesz});
        if (ph.type == kPtDynamic && !has_dynamic) {
            has_dynamic = true;
            dynamic_vaddr = ph.vaddr;
            dynamic_size = ph.filesz;
        }
    }
    if (!has_dynamic) return false;
    image.dynamic_count = dynamic_size / kDynamicEntrySize;
    return file_offset(image.loads, image.size, dynamic_vaddr,
                       image.dynamic_count * kDynamicEntrySize, image.dynamic);
}

bool is_table_tag(int64_t tag) {
    switch (tag) {
        case kDtPltgot:
        case kDtHash:
        case kDtStrtab:
        case kDtSymtab:
        case kDtRela:
        case kDtJmprel:
        case kDtInitArray:
        case kDtFiniArray:
        case kDtSymtabShndx:
        case kDtVersym:
        case kDtVerdef:
        case kDtVerneed:
            return true;
        default:
            return tag >= kDtAddrRangeLow && tag <= kDtAddrRangeHigh;
    }
}

struct Tags {
    uint64_t rela = 0, relasz = 0, relaent = kRelaSize, jmprel = 0, pltrelsz = 0;
    uint64_t pltrel = kDtRela, symtab = 0, syment = kSymbolSize, strtab = 0, strsz = 0;
    uint64_t init = 0, init_array = 0, init_arraysz = 0, fini_array = 0, fini_arraysz = 0;
    bool has_rela = false, has_jmprel = false, has_symtab = false, has_strtab = false;
    bool has_init = false, has_init_array = false, has_fini_array = false;
};

constexpr TagField<Tags> kTagFields[] = {
    {kDtInit, &Tags::init, &Tags::has_init},
    {kDtRela, &Tags::rela, &Tags::has_rela},
    {kDtRelasz, &Tags::relasz, nullptr},
    {kDtRelaent, &Tags::relaent, nullptr},
    {kDtJmprel, &Tags::jmprel, &Tags::has_jmprel},
    {kDtPltrelsz, &Tags::pltrelsz, nullptr},
    {kDtPltrel, &Tags::pltrel, nullptr},
    {kDtSymtab, &Tags::symtab, &Tags::has_symtab},
    {kDtSyment, &Tags::syment, nullptr},
    {kDtStrtab, &Tags::strtab, &Tags::has_strtab},
    {kDtStrsz, &Tags::strsz, nullptr},
    {kDtInitArray, &Tags::init_array, &Tags::has_init_array},
    {kDtInitArraysz, &Tags::init_arraysz, nullptr},
    {kDtFiniArray, &Tags::fini_array, &Tags::has_fini_array},
    {kDtFiniArraysz, &Tags::fini_arraysz, nullptr},
};

// Reads the dynamic array: the tables it points at keep their segments, and what the planning
// cannot follow refuses the lending.
bool read_dynamic(Image& image, Tags& tags, InitCalls& init) {
    for (uint64_t i = 0; i < image.dynamic_count; ++i) {
        int64_t tag = 0;
        uint64_t value = 0;
        if (!read_dynamic_entry(image.bytes, image.size, image.dynamic, i, tag, value))
            return false;
        if (tag == kDtNull) break;
        switch (tag) {
            case kDtTextrel:
            case kDtRel:
            case kDtRelr:
            case kDtPreinitArray:
                return false;
            case kDtFlags:
                if (value & kDfTextrel) return false;
                break;
            default:
                record_tag(tags, kTagFields, tag, value);
                break;
        }
        if (is_table_tag(tag)) {
            Load* holder = load_holding(image, value, 1);
            if (holder == nullptr) return false;
            holder->keep = true;
        }
    }
    if (tags.relaent != kRelaSize || tags.syment < kSymbolSize || tags.pltrel != kDtRela)
        return false;
    // Tables of known size lie wholly in the segment that holds their start.
    const struct {
        bool present;
        uint64_t at, length;
    } sized[] = {{tags.has_rela, tags.rela, tags.relasz},
                 {tags.has_jmprel, tags.jmprel, tags.pltrelsz},
                 {tags.has_strtab, tags.strtab, tags.strsz},
                 {tags.has_init_array, tags.init_array, tags.init_arraysz},
                 {tags.has_fini_array, tags.fini_array, tags.fini_arraysz}};
    for (const auto& table : sized)
        if (table.present && load_holding(image, table.at, table.length) == nullptr) return false;
    init.has_init = tags.has_init;
    init.init = tags.init;
    if (tags.has_init_array) {
        init.array = tags.init_array;
        init.array_count = tags.init_arraysz / 8;
    }
    return true;
}

bool writable_target(const Image& image, uint64_t vaddr) {
    for (const Load& load : image.loads)
        if ((load.flags & kPfWrite) != 0 && vaddr >= load.vaddr &&
            vaddr - load.vaddr < load.memsz && load.memsz - (vaddr - load.vaddr) >= 8)
            return true;
    return false;
}

// Every relocation writes into a writable segment and calls no resolver of the library's own.
bool relocations_touch_no_lent_page(const Image& image, const Tags& tags, uint64_t at,
                                    uint64_t length) {
    uint64_t table = 0;
    if (length == 0) return true;
    if (length % kRelaSize != 0 || !file_offset(image.loads, image.size, at, length, table))
        return false;
    for (uint64_t entry = table; entry < table + length; entry += kRelaSize) {
        uint64_t target = 0, info = 0;
        read_le(image.bytes, image.size, entry, target);
        read_le(image.bytes, image.size, entry + 8, info);
        const auto type = static_cast<uint32_t>(info & 0xffffffffu);
        const uint64_t symbol = info >> 32;
        if (type == 0) continue;
        if (type == kRelIrelative || !writable_target(image, target)) return false;
        if (symbol == 0) continue;
        uint64_t entry_at = 0;
        if (!tags.has_symtab || symbol > image.size / tags.syment ||
            !file_offset(image.loads, image.size, tags.symtab + symbol * tags.syment, kSymbolSize,
                         entry_at))
            return false;
        uint8_t info_byte = 0;
        uint16_t section = 0;
        read_le(image.bytes, image.size, entry_at + 4, info_byte);
        read_le(image.bytes, image.size, entry_at + 6, section);
        if ((info_byte & 0xf) == kSttGnuIfunc && section != 0) return false;
    }
    return true;
}

uint64_t round_down(uint64_t value, uint64_t page) { return value - value % page; }
uint64_t round_up(uint64_t value, uint64_t page) { return round_down(value + page - 1, page); }

// The whole pages of `load`'s file bytes that no kept range and no other segment touch.
void lend_segment(const Image& image, const Load& load, uint64_t page, uint64_t minimum,
                  std::vector<LentSpan>& spans) {
    std::vector<Range> blocked = image.kept;
    for (const Load& other : image.loads)
        if (&other != &load && other.filesz > 0)
            blocked.push_back({other.offset, other.offset + other.filesz});
    for (Range& range : blocked) {
        range.begin = round_down(range.begin, page);
        range.end = round_up(range.end, page);
    }
    std::sort(blocked.begin(), blocked.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    uint64_t from = round_up(load.offset, page);
    const uint64_t end = round_down(load.offset + load.filesz, page);
    auto lend = [&](uint64_t begin, uint64_t stop) {
        if (stop <= begin || stop - begin < minimum) return;
        spans.push_back({begin, stop - begin, load.vaddr + (begin - load.offset),
                         (load.flags & kPfExecute) != 0});
    };
    for (const Range& range : blocked) {
        if (range.end <= from) continue;
        if (range.begin >= end) break;
        lend(from, std::min(range.begin, end));
        from = std::max(from, range.end);
    }
    lend(from, end);
}

bool read_image(Image& image, const uint8_t* bytes, size_t size, uint64_t page) {
    image.bytes = bytes;
    image.size = size;
    if (page == 0 || (page & (page - 1)) != 0) return false;
    if (read_file_header(bytes, size, image.header) != nullptr) return false;
    uint16_t machine = 0;
    read_le(bytes, size, 18, machine);
    if (machine != kMachineX86_64) return false;
    return read_program_headers(image, page);
}

}  // namespace

bool plan_lending(const uint8_t* bytes, size_t size, uint64_t page, uint64_t minimum,
                  LendingPlan& plan) {
    plan = LendingPlan{};
    // No span of a smaller image could be long enough: its relocations need not be read.
    if (size < minimum) return false;
    Image image;
    if (!read_image(image, bytes, size, page)) return false;
    const FileHeader& header = image.header;
    if (header.shoff != 0)
        image.kept.push_back(
            {header.shoff, header.shoff + uint64_t{header.shnum} * header.shentsize});
    Tags tags;
    InitCalls init;
    if (!read_dynamic(image, tags, init)) return false;
    if (!relocations_touch_no_lent_page(image, tags, tags.rela, tags.has_rela ? tags.relasz : 0) ||
        !relocations_touch_no_lent_page(image, tags, tags.jmprel,
                                        tags.has_jmprel ? tags.pltrelsz : 0))
        return false;
    for (const Load& load : image.loads)
        if ((load.flags & kPfWrite) == 0 && !load.keep)
            lend_segment(image, load, page, minimum, plan.spans);
    std::sort(plan.spans.begin(), plan.spans.end(),
              [](const LentSpan& a, const LentSpan& b) { return a.offset < b.offset; });
    if (plan.spans.empty()) return false;
    plan.init = init;
    return true;
}

bool hold_back_init(uint8_t* bytes, size_t size) {
    Image image;
    if (!read_image(image, bytes, size, 1)) return false;
    uint8_t* array = bytes + image.dynamic;
    uint64_t kept = 0, count = 0;
    for (; count < image.dynamic_count; ++count) {
        int64_t tag = 0;
        read_le(bytes, size, image.dynamic + 16 * count, tag);
        if (tag == kDtNull) break;
        if (tag == kDtInit || tag == kDtInitArray || tag == kDtInitArraysz) continue;
        if (kept != count) std::memmove(array + 16 * kept, array + 16 * count, 16);
        ++kept;
    }
    std::memset(array + 16 * kept, 0, 16 * (count - kept));
    return true;
}

}  // namespace mx
