// Reading a whole regular file into memory.
#pragma once

#include <cstdint>
#include <vector>

namespace mx {

// Reads the whole regular file at `path` (UTF-8 on Windows) into `bytes`, up to its end whatever
// its size says. Returns 0, or the errno of the failure (EISDIR or EINVAL for a directory or
// another kind of file, told without waiting for a FIFO's writer); `bytes` is empty unless 0,
// and `*opened` (when given) tells whether the failure came after the file was opened. A file
// that shrinks while it is read gives what it still held.
int read_whole_file(const char* path, std::vector<uint8_t>& bytes, bool* opened = nullptr);

}  // namespace mx
