// The POSIX side of module files that the tree's file calls share: filling a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mx {

// Writes every byte to the descriptor, going on after short writes and interruptions.
// Returns 0 or errno.
int write_all(int fd, const uint8_t* bytes, size_t size);

// Writes bytes[0, size) at the descriptor's position: copied by the kernel from the executable's
// own file where the bytes are a view of it (see own_file_offset), else written. 0 or errno.
int fill_file(int fd, const uint8_t* bytes, size_t size);

// The directory $TMPDIR asks temporary files to go to, or nullptr when it is unset or empty.
const char* asked_temp_directory();

}  // namespace mx
