/* The functions behind gdbm_compat.h. */
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <windows.h>

#include "gdbm_compat.h"

#undef open

/* Maps flock and open onto Windows calls, returning -1 with errno set when they fail, as POSIX
   callers expect. Lock and unlock both name offset 0 and the largest length, because Windows
   releases only a range that exactly matches a locked one. */
int tq_gdbm_flock(int fd, int operation) {
    HANDLE file = (HANDLE)_get_osfhandle(fd);
    OVERLAPPED at = {0};
    if (file == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (operation & LOCK_UN) {
        if (UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at)) return 0;
        errno = EINVAL;
        return -1;
    }
    DWORD flags = (operation & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (operation & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &at)) return 0;
    DWORD error = GetLastError();
    errno =
        (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) ? EWOULDBLOCK : EACCES;
    return -1;
}

int tq_gdbm_open(const char* path, int flags, ...) {
    /* Stays 0 without O_CREAT, since only then is there a third argument to read. */
    int mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    /* Only the owner's write bit means anything here: without it the file is read-only. */
    return _open(path, flags | O_BINARY | O_NOINHERIT,
                 (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}
