// The packer's file output, which differs between systems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mxpack {

// The launcher core's file name, which mxpack looks for beside itself.
extern const char* const kCoreFileName;

// True when both paths name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// Writes `bytes` to `path` as an executable: `path` holds either what it held or all of the new
// bytes, and no temporary file stays, whatever fails. Throws PackError.
void write_executable(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace mxpack
