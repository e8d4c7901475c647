// The dictionary file as the application opens it: a GDBM database with 2048-byte blocks and
// permission mode 0666, opened read-write-create, else read-write, else read-only, or, for a run
// that only reads an existing file, read-only with the shared lock. A whole-file lock that
// another process holds is waited for as the caller's pause allows. Plain C++ over libgdbm, free
// of the interpreter, so that the benchmark floor makes exactly the same library calls as the
// extension module.
#pragma once

#include <gdbm.h>

namespace tq::dbm {

inline constexpr int kBlockSize = 2048;
inline constexpr int kFileMode = 0666;

// Flags added to every open mode. They change how the library reaches the file, never the
// file's format. The figures behind the choice are in bench/dict_bench.sh's notes.
extern const int kOpenFlags;

// What an open left behind: the handle, or on failure the library's error code and the system
// error number (errno) of the attempt that tells why, taken before anything else could change
// them, and whether to report it as the system's error for the file name.
struct OpenOutcome {
    GDBM_FILE handle = nullptr;
    int mode = GDBM_READER;  // the mode that succeeded
    gdbm_error gdbm_code = GDBM_NO_ERROR;
    int sys_error = 0;
    bool system_failure = false;
};

// How an open waits for a lock that another process holds: after each refusal, `pause` is
// called with the seconds waited since the open began; it waits a little and returns true to
// try again, or returns false to stop waiting. Without a pause an open never waits.
struct LockWait {
    bool (*pause)(void* context, double waited_seconds) = nullptr;
    void* context = nullptr;
};

// Opens `name` by the three-step rule: GDBM_WRCREAT, then GDBM_WRITER, then GDBM_READER.
// An existing database is never truncated; a file of length 0 becomes an empty database.
// The failure reported is the last attempt's, unless the later attempts met only a missing or
// empty file: then it is the first attempt's (a full disk, a directory that refuses the new
// file). A file that this call created and could not initialise is removed again. An attempt
// refused because another process holds the lock is tried again while `wait` allows; once it
// stops, the rule goes on to the next step, as an open that never waits does.
OpenOutcome open_three_step(const char* name, const LockWait& wait = {});

// Opens an existing database `name` for reading only (GDBM_READER, the shared lock), so that
// any number of readers share it; waits for a writer's lock while `wait` allows. A missing or
// empty file is opened by the three-step rule instead, which makes it a database.
OpenOutcome open_for_reading(const char* name, const LockWait& wait = {});

// True when a failed open is reported as the system's error for the file name (the file could
// not be opened or its lock could not be had) rather than as the library's own text.
bool open_failure_is_system_error(gdbm_error code);

}  // namespace tq::dbm
