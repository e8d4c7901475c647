// A DLL image mapped from memory by the launcher. Every offset taken from the image is checked
// against the image's bytes or the mapped size before it is used.
#include "mx_pemap_win.h"

#include <cstring>
#include <string>
#include <vector>

#include "mx_bytes.h"
#include "mx_tree_import_win.h"

namespace mx {

struct MappedModule {
    uint8_t* base = nullptr;
    size_t size = 0;
    std::vector<HMODULE> libraries;  // what its imports loaded, to be freed with it
    PRUNTIME_FUNCTION functions = nullptr;
    DWORD function_count = 0;
    std::vector<PIMAGE_TLS_CALLBACK> tls_callbacks;
    BOOL(WINAPI* entry)(HINSTANCE, DWORD, LPVOID) = nullptr;
    bool attached = false;
    uint32_t export_rva = 0, export_size = 0;
};

namespace {

using bounded::fits;

// The address of `rva` in the mapped image when [rva, rva + length) lies inside it.
template <typename T = uint8_t>
T* at(const MappedModule& module, uint64_t rva, uint64_t length = sizeof(T)) {
    return fits(rva, length, module.size) ? reinterpret_cast<T*>(module.base + rva) : nullptr;
}

const IMAGE_DATA_DIRECTORY& directory(const IMAGE_NT_HEADERS64& nt, int index) {
    return nt.OptionalHeader.DataDirectory[index];
}

bool copy_sections(const uint8_t* bytes, size_t size, const IMAGE_NT_HEADERS64& nt,
                   const IMAGE_SECTION_HEADER* sections, MappedModule& module) {
    if (nt.OptionalHeader.SizeOfHeaders > size || nt.OptionalHeader.SizeOfHeaders > module.size)
        return false;
    std::memcpy(module.base, bytes, nt.OptionalHeader.SizeOfHeaders);
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& s = sections[i];
        uint64_t length = s.SizeOfRawData;
        if (s.Misc.VirtualSize != 0 && s.Misc.VirtualSize < length) length = s.Misc.VirtualSize;
        if (length == 0) continue;
        if (!fits(s.PointerToRawData, length, size) || !fits(s.VirtualAddress, length, module.size))
            return false;
        std::memcpy(module.base + s.VirtualAddress, bytes + s.PointerToRawData, length);
    }
    return true;
}

bool relocate(const IMAGE_NT_HEADERS64& nt, MappedModule& module) {
    const uint64_t delta = reinterpret_cast<uint64_t>(module.base) - nt.OptionalHeader.ImageBase;
    if (delta == 0) return true;
    const IMAGE_DATA_DIRECTORY& relocs = directory(nt, IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (relocs.Size == 0) return (nt.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) == 0;
    uint64_t offset = relocs.VirtualAddress;
    const uint64_t end = uint64_t{relocs.VirtualAddress} + relocs.Size;
    while (offset + sizeof(IMAGE_BASE_RELOCATION) <= end) {
        const auto* block = at<IMAGE_BASE_RELOCATION>(module, offset);
        if (block == nullptr || block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION)) return false;
        if (block->SizeOfBlock > end - offset) return false;
        const uint64_t count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / 2;
        const auto* entries = at<WORD>(module, offset + sizeof(IMAGE_BASE_RELOCATION), count * 2);
        if (entries == nullptr) return false;
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned type = entries[i] >> 12;
            const uint64_t target = uint64_t{block->VirtualAddress} + (entries[i] & 0xFFF);
            if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
            if (type == IMAGE_REL_BASED_DIR64) {
                auto* word = at<uint64_t>(module, target);
                if (word == nullptr) return false;
                uint64_t value;
                std::memcpy(&value, word, sizeof value);
                value += delta;
                std::memcpy(word, &value, sizeof value);
            } else if (type == IMAGE_REL_BASED_HIGHLOW) {
                auto* word = at<uint32_t>(module, target);
                if (word == nullptr) return false;
                uint32_t value;
                std::memcpy(&value, word, sizeof value);
                value += static_cast<uint32_t>(delta);
                std::memcpy(word, &value, sizeof value);
            } else {
                return false;
            }
        }
        offset += block->SizeOfBlock;
    }
    return true;
}

// The NUL-terminated string at `rva` inside the mapped image.
bool mapped_string(const MappedModule& module, uint64_t rva, std::string& out) {
    if (rva >= module.size) return false;
    const void* nul = std::memchr(module.base + rva, 0, module.size - rva);
    if (nul == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(module.base + rva),
               static_cast<const uint8_t*>(nul) - (module.base + rva));
    return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return bounded::equals_ignoring_case(a, b);
}

bool bind_imports(const IMAGE_NT_HEADERS64& nt, std::string_view self_name, MappedModule& module) {
    const IMAGE_DATA_DIRECTORY& imports = directory(nt, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (imports.Size == 0) return true;
    for (uint64_t i = 0;; ++i) {
        const auto* descriptor = at<IMAGE_IMPORT_DESCRIPTOR>(
            module, imports.VirtualAddress + i * sizeof(IMAGE_IMPORT_DESCRIPTOR));
        if (descriptor == nullptr) return false;
        if (descriptor->Name == 0) return true;
        std::string dll;
        if (!mapped_string(module, descriptor->Name, dll)) return false;
        HMODULE library = nullptr;
        if (equals_ignoring_case(dll, self_name)) {
            library = GetModuleHandleW(nullptr);
        } else {
            library = LoadLibraryA(dll.c_str());
            if (library == nullptr) return false;
            module.libraries.push_back(library);
        }
        const uint32_t lookup = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk
                                                                    : descriptor->FirstThunk;
        for (uint64_t j = 0;; ++j) {
            const auto* entry = at<uint64_t>(module, lookup + 8 * j);
            auto* slot = at<uint64_t>(module, uint64_t{descriptor->FirstThunk} + 8 * j);
            if (entry == nullptr || slot == nullptr) return false;
            uint64_t value;
            std::memcpy(&value, entry, sizeof value);
            if (value == 0) break;
            FARPROC address = nullptr;
            if (value & IMAGE_ORDINAL_FLAG64) {
                address = GetProcAddress(library, MAKEINTRESOURCEA(value & 0xFFFF));
            } else {
                std::string name;
                if (!mapped_string(module, (value & 0x7FFFFFFF) + 2, name)) return false;
                // The file calls that the archive tree answers bind to the launcher's.
                address = reinterpret_cast<FARPROC>(tree_import(dll, name));
                if (address == nullptr) address = GetProcAddress(library, name.c_str());
            }
            if (address == nullptr) return false;
            const uint64_t bound = reinterpret_cast<uint64_t>(address);
            std::memcpy(slot, &bound, sizeof bound);
        }
    }
}

// The TLS callbacks. Each thread's copy of TLS data only the system can give, so an image with
// any is refused, except the C runtime's markers: a few zero bytes that no code reads per thread.
// The index is left invalid, so that code reading them anyway faults rather than reading the
// executable's own TLS.
bool read_tls(const IMAGE_NT_HEADERS64& nt, MappedModule& module) {
    const IMAGE_DATA_DIRECTORY& tls = directory(nt, IMAGE_DIRECTORY_ENTRY_TLS);
    if (tls.Size == 0) return true;
    const auto* dir = at<IMAGE_TLS_DIRECTORY64>(module, tls.VirtualAddress);
    if (dir == nullptr || dir->SizeOfZeroFill != 0 ||
        dir->EndAddressOfRawData < dir->StartAddressOfRawData)
        return false;
    const uint64_t base = reinterpret_cast<uint64_t>(module.base);
    const uint64_t length = dir->EndAddressOfRawData - dir->StartAddressOfRawData;
    if (length > 16) return false;
    if (length > 0) {
        const auto* data = at(module, dir->StartAddressOfRawData - base, length);
        if (data == nullptr) return false;
        for (uint64_t i = 0; i < length; ++i) {
            if (data[i] != 0) return false;
        }
    }
    if (dir->AddressOfIndex != 0) {
        auto* index = at<DWORD>(module, dir->AddressOfIndex - base);
        if (index == nullptr) return false;
        *index = TLS_OUT_OF_INDEXES;
    }
    if (dir->AddressOfCallBacks == 0) return true;
    for (uint64_t i = 0;; ++i) {
        const auto* callback = at<uint64_t>(module, dir->AddressOfCallBacks - base + 8 * i);
        if (callback == nullptr) return false;
        uint64_t address;
        std::memcpy(&address, callback, sizeof address);
        if (address == 0) return true;
        if (address < base || address - base >= module.size) return false;
        module.tls_callbacks.push_back(reinterpret_cast<PIMAGE_TLS_CALLBACK>(address));
    }
}

DWORD protection_of(DWORD characteristics) {
    const bool execute = characteristics & IMAGE_SCN_MEM_EXECUTE;
    const bool write = characteristics & IMAGE_SCN_MEM_WRITE;
    const bool read = characteristics & IMAGE_SCN_MEM_READ;
    if (execute) return write ? PAGE_EXECUTE_READWRITE : read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    if (write) return PAGE_READWRITE;
    return read ? PAGE_READONLY : PAGE_NOACCESS;
}

void protect_sections(const IMAGE_NT_HEADERS64& nt, const IMAGE_SECTION_HEADER* sections,
                      MappedModule& module) {
    const uint64_t alignment = nt.OptionalHeader.SectionAlignment;
    DWORD old = 0;
    VirtualProtect(module.base, nt.OptionalHeader.SizeOfHeaders, PAGE_READONLY, &old);
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& s = sections[i];
        uint64_t length = s.Misc.VirtualSize != 0 ? s.Misc.VirtualSize : s.SizeOfRawData;
        if (alignment > 1) length = (length + alignment - 1) / alignment * alignment;
        if (length == 0 || !fits(s.VirtualAddress, length, module.size)) continue;
        VirtualProtect(module.base + s.VirtualAddress, length, protection_of(s.Characteristics),
                       &old);
    }
}

void release(MappedModule* module) {
    if (module->functions != nullptr) RtlDeleteFunctionTable(module->functions);
    for (auto it = module->libraries.rbegin(); it != module->libraries.rend(); ++it)
        FreeLibrary(*it);
    if (module->base != nullptr) VirtualFree(module->base, 0, MEM_RELEASE);
    delete module;
}

}  // namespace

MappedModule* map_module(const uint8_t* bytes, size_t size, std::string_view self_name) {
    uint32_t nt_offset = 0;
    if (bytes == nullptr || size < sizeof(IMAGE_DOS_HEADER) || bytes[0] != 'M' || bytes[1] != 'Z' ||
        !bounded::read_le(bytes, size, 0x3C, nt_offset) ||
        !fits(nt_offset, sizeof(IMAGE_NT_HEADERS64), size))
        return nullptr;
    IMAGE_NT_HEADERS64 nt;
    std::memcpy(&nt, bytes + nt_offset, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        (nt.FileHeader.Characteristics & IMAGE_FILE_DLL) == 0 ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_TLS ||
        nt.OptionalHeader.SizeOfImage == 0)
        return nullptr;
    const uint64_t table = uint64_t{nt_offset} + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                           nt.FileHeader.SizeOfOptionalHeader;
    if (!fits(table, uint64_t{nt.FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER), size))
        return nullptr;
    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    if (!sections.empty())
        std::memcpy(sections.data(), bytes + table, sections.size() * sizeof sections[0]);

    auto* module = new MappedModule;
    module->size = nt.OptionalHeader.SizeOfImage;
    module->base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, module->size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (module->base == nullptr || !copy_sections(bytes, size, nt, sections.data(), *module) ||
        !relocate(nt, *module) || !bind_imports(nt, self_name, *module) || !read_tls(nt, *module)) {
        release(module);
        return nullptr;
    }
    const IMAGE_DATA_DIRECTORY& exports = directory(nt, IMAGE_DIRECTORY_ENTRY_EXPORT);
    module->export_rva = exports.VirtualAddress;
    module->export_size = exports.Size;
    const IMAGE_DATA_DIRECTORY& exceptions = directory(nt, IMAGE_DIRECTORY_ENTRY_EXCEPTION);
    if (exceptions.Size != 0) {
        auto* functions = at<RUNTIME_FUNCTION>(*module, exceptions.VirtualAddress, exceptions.Size);
        const DWORD count = exceptions.Size / sizeof(RUNTIME_FUNCTION);
        if (functions == nullptr ||
            !RtlAddFunctionTable(functions, count, reinterpret_cast<DWORD64>(module->base))) {
            release(module);
            return nullptr;
        }
        module->functions = functions;
        module->function_count = count;
    }
    protect_sections(nt, sections.data(), *module);
    FlushInstructionCache(GetCurrentProcess(), module->base, module->size);

    const auto instance = reinterpret_cast<HINSTANCE>(module->base);
    for (PIMAGE_TLS_CALLBACK callback : module->tls_callbacks)
        callback(instance, DLL_PROCESS_ATTACH, nullptr);
    if (nt.OptionalHeader.AddressOfEntryPoint != 0) {
        if (nt.OptionalHeader.AddressOfEntryPoint >= module->size) {
            release(module);
            return nullptr;
        }
        module->entry = reinterpret_cast<BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID)>(
            module->base + nt.OptionalHeader.AddressOfEntryPoint);
        if (!module->entry(instance, DLL_PROCESS_ATTACH, nullptr)) {
            for (PIMAGE_TLS_CALLBACK callback : module->tls_callbacks)
                callback(instance, DLL_PROCESS_DETACH, nullptr);
            release(module);
            return nullptr;
        }
    }
    module->attached = true;
    return module;
}

void* mapped_symbol(const MappedModule* module, const char* name) {
    const auto* dir = at<IMAGE_EXPORT_DIRECTORY>(*module, module->export_rva);
    if (module->export_size == 0 || dir == nullptr) return nullptr;
    const auto* names = at<DWORD>(*module, dir->AddressOfNames, uint64_t{dir->NumberOfNames} * 4);
    const auto* ordinals =
        at<WORD>(*module, dir->AddressOfNameOrdinals, uint64_t{dir->NumberOfNames} * 2);
    const auto* functions =
        at<DWORD>(*module, dir->AddressOfFunctions, uint64_t{dir->NumberOfFunctions} * 4);
    if (names == nullptr || ordinals == nullptr || functions == nullptr) return nullptr;
    for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
        std::string export_name;
        if (!mapped_string(*module, names[i], export_name) || export_name != name) continue;
        if (ordinals[i] >= dir->NumberOfFunctions) return nullptr;
        const DWORD rva = functions[ordinals[i]];
        // A forwarder names another DLL's export: not followed.
        if (rva >= module->export_rva && rva - module->export_rva < module->export_size)
            return nullptr;
        return rva < module->size ? module->base + rva : nullptr;
    }
    return nullptr;
}

void unmap_module(MappedModule* module) {
    if (module == nullptr) return;
    const auto instance = reinterpret_cast<HINSTANCE>(module->base);
    if (module->attached) {
        if (module->entry != nullptr) module->entry(instance, DLL_PROCESS_DETACH, nullptr);
        for (PIMAGE_TLS_CALLBACK callback : module->tls_callbacks)
            callback(instance, DLL_PROCESS_DETACH, nullptr);
    }
    release(module);
}

}  // namespace mx
