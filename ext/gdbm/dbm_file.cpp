#include "dbm_file.h"

#include <cerrno>
#include <initializer_list>

#include "file_identity.h"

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
        out.gdbm_code = GDBM_NO_ERROR;
        out.sys_error = 0;
        out.system_failure = false;
        return true;
    }
    out.sys_error = errno;
    out.gdbm_code = gdbm_errno;
    out.system_failure = open_failure_is_system_error(out.gdbm_code);
    return false;
}

bool lock_refused(gdbm_error code) {
    return code == GDBM_CANT_BE_WRITER || code == GDBM_CANT_BE_READER;
}

// True when an attempt failed only because the file is missing or empty: what the first,
// creating attempt met instead is the cause.
bool missing_or_empty(const OpenOutcome& out) {
    return out.gdbm_code == GDBM_EMPTY_DATABASE ||
           (out.gdbm_code == GDBM_FILE_OPEN_ERROR && out.sys_error == ENOENT);
}

// A failure of the creating attempt reported as the cause: as the system's error whenever the
// library's failure came from a system call (a full disk, a refused directory).
OpenOutcome as_cause(OpenOutcome first) {
    first.system_failure = open_failure_is_system_error(first.gdbm_code) ||
                           (gdbm_check_syserr(first.gdbm_code) && first.sys_error != 0);
    return first;
}

}  // namespace

OpenOutcome open_three_step(const char* name) {
    OpenOutcome out;
    // Where there is no file yet, this run makes it, so that it knows the file for its own if the
    // library cannot initialise it.
    FileIdentity made;
    const bool created = create_empty(name, kFileMode, made);

    if (attempt(name, GDBM_WRCREAT, out)) return out;
    const OpenOutcome first = out;
    if (created && !lock_refused(first.gdbm_code)) {
        FileIdentity now;
        if (identify(name, now) && now == made) {
            remove_file(name);
            return as_cause(first);
        }
    }
    for (int mode : {GDBM_WRITER, GDBM_READER}) {
        if (attempt(name, mode, out)) return out;
    }
    return missing_or_empty(out) ? as_cause(first) : out;
}

bool open_failure_is_system_error(gdbm_error code) {
    return code == GDBM_FILE_OPEN_ERROR || code == GDBM_CANT_BE_READER ||
           code == GDBM_CANT_BE_WRITER;
}

}  // namespace tq::dbm
