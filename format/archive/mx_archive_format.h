// The archive's layout, shared by the launcher that reads it and the packer that writes it.
// All integers are u32 little-endian; offsets are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mx::archive_format {

// Header, 28 bytes: "RUBY", time stamp, name-table offset and row count, file-table offset and
// row count (offsets from the start of the archive), options word.
constexpr size_t kHeaderSize = 28;
constexpr size_t kTimeStampAt = 4, kNameTableAt = 8, kNameCountAt = 12, kFileTableAt = 16,
                 kFileCountAt = 20, kOptionsAt = 24;
constexpr char kMagic[4] = {'R', 'U', 'B', 'Y'};

// Name row, 12 bytes: entry id, name offset (from the name table), name length.
constexpr size_t kNameRowSize = 12;
// File row, 16 bytes: entry id, kind, data offset (from the file table), data size.
constexpr size_t kFileRowSize = 16;

// Options word: bits 0-1 are the character-code mode. Bit 2 is set by the packer for general
// programs, whose scripts run under their paths in the archive tree; an archive without it has
// the launcher's own semantics (scripts named by their entry names, the load path "."). Bit 3
// is set for a general program whose tree carries RubyGems: the launcher loads it, and the
// helpers the interpreter starts with, before the startup script, as the interpreter does. The
// rest is written as 0.
constexpr uint32_t kCodeModeMask = 3, kProgramSemantics = 1u << 2, kRubyGems = 1u << 3;
constexpr uint32_t kKnownOptions = kCodeModeMask | kProgramSemantics | kRubyGems;

// How an archive's scripts run: under the launcher's own semantics (entry names, its own
// require, the load path ".") or as a general program's (tree paths, the interpreter's require).
enum class Semantics { launcher, program };

// The semantics an archive's options word asks for: the one place that reads that bit.
constexpr Semantics semantics_of(uint32_t options) {
    return (options & kProgramSemantics) != 0 ? Semantics::program : Semantics::launcher;
}

// The location words in the launcher core's ".mxloc" section, all zero in a core not yet
// joined: archive offset in the file, archive size, compressed size (0: stored as is), and the
// CRC-32 of the archive's bytes as stored.
constexpr const char* kLocationSection = ".mxloc";
enum LocationWord : int {
    kArchiveOffset,
    kArchiveSize,
    kCompressedSize,
    kArchiveCrc,
    kLocationWordCount,
};

// In a Windows (PE) core the words stand in the DOS header's second reserved area (e_res2,
// 0x28 to 0x3B): offset, size and compressed size at 0x30, 0x34 and 0x38, and the checksum in
// the word just before them, at 0x2C. The system never reads these words.
constexpr uint32_t kDosHeaderWordOffsets[kLocationWordCount] = {0x30, 0x34, 0x38, 0x2C};

// Whether `compressed` bytes of a zlib stream can inflate to `size` bytes: deflate shrinks
// nothing by more than 1032 to 1, so a larger size word is damage, refused before a block of
// that size is asked for.
constexpr bool inflatable_to(uint64_t compressed, uint64_t size) {
    return size <= compressed * 1032 + 1024;
}

}  // namespace mx::archive_format

namespace mx {

// Entry kinds. A data entry is a file of the archive tree that scripts read; require and load
// take it by its name's extension, as a file on the disk. A load-path entry carries no data: its
// name is a directory of the tree where relative requires look after the root. A library entry is
// a shared library that packed extension modules need, named by its soname; it stays out of the
// tree, and the launcher loads it from memory before a module whose DT_NEEDED names it. A
// directory entry carries no data: its name is a directory of the tree that no other entry's
// name implies (an empty one); a directory that holds entries needs none, so an archive without
// empty directories holds no such entry. Older launchers ignore these kinds.
enum : uint8_t {
    kEntryScript = 1,
    kEntryModule = 2,
    kEntryData = 3,
    kEntryLoadPath = 4,
    kEntryLibrary = 5,
    kEntryDirectory = 6,
};

}  // namespace mx
