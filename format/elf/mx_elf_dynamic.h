// What an ELF64 shared object tells the dynamic loader about its dependencies: the DT_NEEDED
// names, its own DT_SONAME and its search paths, read from the dynamic array through the
// PT_LOAD segments as the loader reads them. Shared by the packer, which follows the libraries
// a module needs, and by the launcher, which loads the packed ones first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mx::elf64 {

constexpr uint16_t kMachineX86_64 = 62;

struct DynamicInfo {
    uint16_t machine = 0;             // e_machine
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string soname;               // DT_SONAME, "" when there is none
    std::string rpath, runpath;       // DT_RPATH and DT_RUNPATH, ":"-separated as written
    bool has_rpath = false, has_runpath = false;
};

// Reads the dynamic information of the ELF64 little-endian object in bytes[0, size). Returns
// nullptr, or the check that failed, in words: not ELF64, no dynamic segment, or a table or
// string outside the file. Never reads outside the buffer.
const char* read_dynamic_info(const uint8_t* bytes, size_t size, DynamicInfo& info);

// Whether a DT_NEEDED name is the interpreter's shared library ("libruby" then ".so" somewhere
// after it, in any letter case), which the launcher itself stands in for.
bool names_interpreter_library(std::string_view name);

}  // namespace mx::elf64
