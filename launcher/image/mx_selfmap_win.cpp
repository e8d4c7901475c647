// The location words in the executable's DOS header, read where the system maps the image,
// and file views through file mappings (paths in UTF-8).
#include <windows.h>

#include <string>

#include "mx_archive_format.h"
#include "mx_file_calls_win.h"
#include "mx_self_path.h"
#include "mx_selfmap.h"
#include "mx_wide_path_win.h"

namespace mx {

void own_location_words(uint32_t words[kLocationWordCount]) {
    const auto* header = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    for (int i = 0; i < kLocationWordCount; ++i) {
        const uint8_t* at = header + archive_format::kDosHeaderWordOffsets[i];
        words[i] = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                   static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    }
}

// A view starts on an allocation-granularity boundary at or before `offset`.
bool map_block(const char* path, uint32_t offset, uint32_t length, ArchiveBuffer& out) {
    const std::wstring wide = wide_path(path);
    if (wide.empty()) return false;
    HANDLE file = windows_file_calls().CreateFileW(wide.c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER file_size{};
    const uint64_t end = uint64_t{offset} + length;
    bool ok = GetFileSizeEx(file, &file_size) && static_cast<uint64_t>(file_size.QuadPart) >= end;
    if (ok) {
        HANDLE section =
            windows_file_calls().CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        ok = section != nullptr;
        if (ok) {
            SYSTEM_INFO system{};
            GetSystemInfo(&system);
            const uint64_t granularity = system.dwAllocationGranularity;
            const uint64_t start = offset - offset % (granularity != 0 ? granularity : 65536);
            const size_t mapping_length = static_cast<size_t>(end - start);
            void* mapping = windows_file_calls().MapViewOfFile(
                section, FILE_MAP_READ, static_cast<DWORD>(start >> 32), static_cast<DWORD>(start),
                mapping_length);
            CloseHandle(section);  // the view keeps the mapping
            ok = mapping != nullptr;
            if (ok) {
                out.mapping = mapping;
                out.mapping_length = mapping_length;
                out.bytes = static_cast<const uint8_t*>(mapping) + (offset - start);
                out.size = length;
            }
        }
    }
    CloseHandle(file);
    return ok;
}

// The running executable cannot be removed or replaced on Windows: its path stays good.
void hold_own_image() {}

bool map_own_block(uint32_t offset, uint32_t length, ArchiveBuffer& out) {
    const std::string path = self_path();
    return !path.empty() && map_block(path.c_str(), offset, length, out);
}

void unmap_block(void* mapping, size_t) { UnmapViewOfFile(mapping); }

bool own_block_lacked_memory() { return false; }

// Windows has no per-process address-space limit to meet.
bool address_space_suffices() { return true; }

}  // namespace mx
