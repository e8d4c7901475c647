#include "dbm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The file `name` as it stands: device and inode, or false when there is none.
bool identify(const char* name, dev_t& device, ino_t& inode) {
    struct stat info {};
    if (lstat(name, &info) != 0) return false;
    device = info.st_dev;
    inode = info.st_ino;
    return true;
}

// A new empty file `name` made by this call (and closed again at once, so that no descriptor of
// ours can ever release the library's lock), identified; false when the name exists already or
// cannot be made, which the library's own attempt then meets and reports.
bool create_empty(const char* name, dev_t& device, ino_t& inode) {
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    struct stat info {};
    bool known = fstat(fd, &info) == 0;
    close(fd);
    device = info.st_dev;
    inode = info.st_ino;
    return known;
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
    dev_t device = 0;
    ino_t inode = 0;
    const bool created = create_empty(name, device, inode);

    if (attempt(name, GDBM_WRCREAT, out)) return out;
    const OpenOutcome first = out;
    if (created && !lock_refused(first.gdbm_code)) {
        dev_t now_device = 0;
        ino_t now_inode = 0;
        if (identify(name, now_device, now_inode) && now_device == device && now_inode == inode) {
            unlink(name);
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
