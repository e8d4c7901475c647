// Which pages of a packed ELF library its memory file can leave out: the read-only segments that
// the dynamic loader never reads while it loads the library, which the executable's own file then
// lends to the loaded image (mapped over it from where the archive holds the library). The
// library's own initialisation is held back until those pages are there. Pure logic over the
// image bytes, every offset checked against their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mx {

// A part of the image, page-aligned in the file and in memory: `length` bytes at file offset
// `offset` of the image, which the loaded image holds at `vaddr` past its base.
struct LentSpan {
    uint64_t offset = 0, length = 0, vaddr = 0;
    bool executable = false;
};

// The library's initialisation as its dynamic array names it: DT_INIT, then the `array_count`
// pointers of DT_INIT_ARRAY (addresses past the image's base).
struct InitCalls {
    bool has_init = false;
    uint64_t init = 0;
    uint64_t array = 0, array_count = 0;
};

struct LendingPlan {
    std::vector<LentSpan> spans;  // in ascending order, none shorter than the minimum asked for
    InitCalls init;
};

// Plans the lending for the ELF64 little-endian shared object bytes[0, size) with pages of
// `page` bytes, lending no span shorter than `minimum` bytes. False (lend nothing, load it
// whole) for an image that is malformed or does anything while it loads that could read a
// lent page: text relocations or a relocation outside its writable segments, an indirect
// function of its own that its relocations call, relocations in a form not read here (REL,
// RELR), or a DT_PREINIT_ARRAY. Never lent: a segment holding the file and program headers, a
// table the dynamic array points at, or any other program header's bytes (notes, TLS image,
// the dynamic array), the section headers, and every page that another segment's bytes share.
bool plan_lending(const uint8_t* bytes, size_t size, uint64_t page, uint64_t minimum,
                  LendingPlan& plan);

// Takes DT_INIT, DT_INIT_ARRAY and DT_INIT_ARRAYSZ out of the dynamic array of the image (the
// later entries move up, DT_NULL fills the end), so that the loader runs none of the library's
// initialisation and the caller runs what plan_lending recorded once the lent pages are mapped.
// False, with the bytes untouched, for an image without a readable dynamic array.
bool hold_back_init(uint8_t* bytes, size_t size);

}  // namespace mx
