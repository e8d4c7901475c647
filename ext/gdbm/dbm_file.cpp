#include "dbm_file.h"

#include <cerrno>
#include <chrono>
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

// True when another process's lock refused the attempt (not a file system without locks).
bool held_by_another(const OpenOutcome& out) {
    return lock_refused(out.gdbm_code) && (out.sys_error == EAGAIN || out.sys_error == EWOULDBLOCK);
}

// The waiting of one open: every attempt of it shares the time since the open began, so the
// caller's bound covers the whole open.
class Waiter {
  public:
    explicit Waiter(const LockWait& wait) : wait_(wait), start_(std::chrono::steady_clock::now()) {}

    // True when the caller's pause waited and the attempt is to be made again.
    bool again() {
        if (!wait_.pause || stopped_) return false;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start_;
        if (!wait_.pause(wait_.context, waited.count())) stopped_ = true;
        return !stopped_;
    }

  private:
    LockWait wait_;
    std::chrono::steady_clock::time_point start_;
    bool stopped_ = false;
};

// One attempt, made again while another process's lock refuses it and the waiter allows.
bool attempt_waiting(const char* name, int mode, OpenOutcome& out, Waiter& waiter) {
    while (!attempt(name, mode, out)) {
        if (!held_by_another(out) || !waiter.again()) return false;
    }
    return true;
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

OpenOutcome three_step(const char* name, Waiter& waiter) {
    OpenOutcome out;
    // Where there is no file yet, this run makes it, so that it knows the file for its own if the
    // library cannot initialise it.
    FileIdentity made;
    const bool created = create_empty(name, kFileMode, made);

    if (attempt_waiting(name, GDBM_WRCREAT, out, waiter)) return out;
    const OpenOutcome first = out;
    if (created && !lock_refused(first.gdbm_code)) {
        FileIdentity now;
        if (identify(name, now) && now == made) {
            remove_file(name);
            return as_cause(first);
        }
    }
    for (int mode : {GDBM_WRITER, GDBM_READER}) {
        if (attempt_waiting(name, mode, out, waiter)) return out;
    }
    return missing_or_empty(out) ? as_cause(first) : out;
}

}  // namespace

OpenOutcome open_three_step(const char* name, const LockWait& wait) {
    Waiter waiter(wait);
    return three_step(name, waiter);
}

OpenOutcome open_for_reading(const char* name, const LockWait& wait) {
    Waiter waiter(wait);
    OpenOutcome out;
    if (attempt_waiting(name, GDBM_READER, out, waiter)) return out;
    // Nothing to read yet: the file is made a database as every other action makes it.
    if (missing_or_empty(out)) return three_step(name, waiter);
    return out;
}

bool open_failure_is_system_error(gdbm_error code) {
    return code == GDBM_FILE_OPEN_ERROR || code == GDBM_CANT_BE_READER ||
           code == GDBM_CANT_BE_WRITER;
}

}  // namespace tq::dbm
