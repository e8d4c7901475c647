// The system's own file calls, as one table. The launcher defines the C library's names of
// these calls itself, so that the interpreter and the modules it loads see the archive tree;
// what is not the tree's goes on to the functions here. Tests replace entries to inject faults,
// in a unit test's process (tests/unit/module_file_test.cpp) or for a whole run in a test
// build's core (tests/fixtures/faults).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

struct statx;

namespace mx {

struct SystemCalls {
    int (*open)(const char*, int, ...);
    int (*openat)(int, const char*, int, ...);
    FILE* (*fopen)(const char*, const char*);
    int (*stat)(const char*, struct stat*);
    int (*lstat)(const char*, struct stat*);
    int (*fstat)(int, struct stat*);
    int (*fstatat)(int, const char*, struct stat*, int);
    int (*statx)(int, const char*, int, unsigned int, struct statx*);
    int (*access)(const char*, int);
    int (*eaccess)(const char*, int);
    int (*faccessat)(int, const char*, int, int);
    DIR* (*opendir)(const char*);
    DIR* (*fdopendir)(int);
    struct dirent* (*readdir)(DIR*);
    int (*closedir)(DIR*);
    void (*rewinddir)(DIR*);
    long (*telldir)(DIR*);
    void (*seekdir)(DIR*, long);
    int (*dirfd)(DIR*);
    ssize_t (*readlink)(const char*, char*, size_t);
    char* (*realpath)(const char*, char*);
    void* (*dlopen)(const char*, int);
    char* (*dlerror)();
    // Calls that change the file system: a tree path gets EROFS before any of these is called.
    int (*mkdir)(const char*, mode_t);
    int (*rmdir)(const char*);
    int (*unlink)(const char*);
    int (*rename)(const char*, const char*);
    int (*link)(const char*, const char*);
    int (*symlink)(const char*, const char*);
    int (*chmod)(const char*, mode_t);
    int (*chown)(const char*, uid_t, gid_t);
    int (*lchown)(const char*, uid_t, gid_t);
    int (*truncate)(const char*, off_t);
    int (*utimensat)(int, const char*, const struct timespec*, int);
    int (*utimes)(const char*, const struct timeval*);
    int (*lutimes)(const char*, const struct timeval*);
    int (*mkfifo)(const char*, mode_t);
    int (*remove)(const char*);
    // Those below are found on their first use.
    int (*lchmod)(const char*, mode_t);
    int (*fchmodat)(int, const char*, mode_t, int);
    int (*fchownat)(int, const char*, uid_t, gid_t, int);
    // Calls on a descriptor that a tree node's answers differently.
    int (*fchmod)(int, mode_t);
    int (*fchown)(int, uid_t, gid_t);
    int (*flock)(int, int);
    // The working directory, which may be one of the tree's.
    int (*chdir)(const char*);
    int (*fchdir)(int);
    char* (*getcwd)(char*, size_t);
    // Memory files, for module files and private copies of tree files, and filling and
    // mapping them: the C library's own (the launcher defines none of these), here so that a
    // test can take them away.
    int (*memfd_create)(const char*, unsigned int);
    ssize_t (*write)(int, const void*, size_t);
    void* (*mmap)(void*, size_t, int, int, int, off_t);
};

// The table in use: the C library's functions, found once, on first use.
SystemCalls& system_calls();

}  // namespace mx
