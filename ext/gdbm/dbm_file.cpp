#include "dbm_file.h"

#include <cerrno>
#include <initializer_list>

namespace tq::dbm {

// GDBM_BSEXACT: a new file gets exactly 2048-byte blocks, never a size adjusted to the file
// system. GDBM_NOMMAP: plain reads and writes instead of the library's default memory mapping,
// which remaps as the file grows; building the whole dictionary took about 3x the CPU time and
// 1.7x the peak memory with mapping on (bench/dict_bench.sh). The library's automatic cache
// size is kept: a fixed larger cache measured no faster.
const int kOpenFlags = GDBM_BSEXACT | GDBM_NOMMAP;

namespace {

// One gdbm_open attempt; records the library's and the system's error on failure.
bool attempt(const char* name, int mode, OpenOutcome& out) {
  errno = 0;
  GDBM_FILE handle = gdbm_open(name, kBlockSize, mode | kOpenFlags, kFileMode, nullptr);
  if (handle) {
    out.handle = handle;
    out.mode = mode;
    out.gdbmError = GDBM_NO_ERROR;
    out.sysError = 0;
    return true;
  }
  out.sysError = errno;
  out.gdbmError = gdbm_errno;
  return false;
}

}  // namespace

OpenOutcome openThreeStep(const char* name) {
  OpenOutcome out;
  for (int mode : {GDBM_WRCREAT, GDBM_WRITER, GDBM_READER}) {
    if (attempt(name, mode, out)) break;
  }
  return out;
}

bool openFailureIsSystemError(gdbm_error code) {
  return code == GDBM_FILE_OPEN_ERROR || code == GDBM_CANT_BE_READER ||
         code == GDBM_CANT_BE_WRITER;
}

}  // namespace tq::dbm
