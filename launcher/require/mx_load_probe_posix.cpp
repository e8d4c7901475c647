// The interpreter's rb_file_load_ok: whether require and load may load a path, asked of every
// candidate the search finds, by opening it and looking at what the descriptor is. The
// interpreter's own definition goes into the link weak (see StaticRuby.cmake), so this one
// serves its callers in file.c as well. A file of the archive tree is loadable without a kernel
// file made for the look: its script is compiled from the archive's bytes afterwards (see
// mx_script_source_hook.cpp). Every other path, a tree directory and a path the tree refuses
// included, is looked at as the interpreter does. A file of its own, so that only the
// executables linked with the whole launcher take it in.
#include <fcntl.h>
#include <unistd.h>

#include "mx_tree_files.h"

extern "C" {
int rb_cloexec_open(const char* path, int flags, mode_t mode);
void rb_update_max_fd(int fd);
int ruby_is_fd_loadable(int fd);

int rb_file_load_ok(const char* path) {
    mx::TreeFile file;
    if (path != nullptr && mx::readable_tree_file(path, file)) return 1;
    // O_NONBLOCK: the open of an empty FIFO would wait.
    const int fd = rb_cloexec_open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd == -1) return 0;
    rb_update_max_fd(fd);
    const int loadable = ruby_is_fd_loadable(fd);
    close(fd);
    return loadable;
}
}
