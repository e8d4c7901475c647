// What the read-only tree answers to a file call, as a read-only file system answers it: one
// table from what the walk found, which call and its flags to the answer. Both systems' file
// calls translate their flags into these words and act on the answer; nothing here calls the
// system.
#pragma once

#include "mx_tree_lookup.h"

namespace mx {

enum class TreeCall {
    open,               // open, openat, fopen, the interpreter's own open on Windows
    stat,               // stat, lstat, fstatat, statx on a path
    access,             // access, eaccess, faccessat
    opendir,            // opendir
    change,             // a call that changes the file system by path (mkdir, unlink, chmod...)
    change_descriptor,  // one that changes an open tree node (fchmod, fchown, ftruncate)
};

// The flags of an open, and the modes an access asks for, in the systems' shared words.
struct TreeIntent {
    bool write = false;      // opened for writing, or W_OK asked
    bool execute = false;    // X_OK asked
    bool create = false;     // O_CREAT
    bool exclusive = false;  // O_EXCL
    bool truncate = false;   // O_TRUNC
    bool append = false;     // O_APPEND
    bool directory = false;  // O_DIRECTORY: only a directory may open
    bool path_only = false;  // O_PATH: a descriptor that names the node and reads nothing
    bool tmpfile = false;    // O_TMPFILE: an unnamed file in the directory
};

enum class TreeSystem { posix, windows };

struct TreeAnswer {
    enum class Do {
        refuse,          // fail with `error`
        open_file,       // a readable descriptor of the file's bytes
        open_directory,  // a descriptor (or a stream, for opendir) of the directory
        open_path,       // a descriptor that only names the node (O_PATH)
        answer,          // stat or access: the node's facts, success
    };
    Do what = Do::refuse;
    int error = 0;
};

// The answer for a call whose path (or descriptor) the walk placed in the tree: `found.where`
// is file, directory or error, never outside.
TreeAnswer tree_answer(const TreeLookup& found, TreeCall call, const TreeIntent& intent = {},
                       TreeSystem system = TreeSystem::posix);

}  // namespace mx
