/* What libgdbm needs of a POSIX system, over the Windows C runtime and file API. Included
   before every source file of the library (-include) when it is built with mingw-w64.
   off_t is 64 bits wide (_FILE_OFFSET_BITS=64 on the command line), as on Linux, so the
   database file has the same layout on both systems. */
#ifndef TQ_GDBM_COMPAT_H
#define TQ_GDBM_COMPAT_H

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

typedef int blksize_t;

/* Whole-file locks over LockFileEx, never waited for when LOCK_NB is given. */
#define HAVE_FLOCK 1
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
int tq_gdbm_flock(int fd, int operation);
#define flock tq_gdbm_flock

/* Data reaches the disk through the runtime's commit. */
#define HAVE_FSYNC 1
#define fsync _commit

/* Database files are binary: the runtime's default text mode would turn LF into CR LF. */
int tq_gdbm_open(const char* path, int flags, ...);
#define open tq_gdbm_open

/* Owners and POSIX modes have no meaning for the Windows file API: the recovery's copy keeps
   the default ones. */
#define fchown(fd, uid, gid) ((void)(fd), (void)(uid), (void)(gid), 0)
#define fchmod(fd, mode) ((void)(fd), (void)(mode), 0)

#define _SC_PAGESIZE 30
#define sysconf(name) ((void)(name), 4096L)

#define realpath(path, resolved) _fullpath((resolved), (path), PATH_MAX)

#endif
