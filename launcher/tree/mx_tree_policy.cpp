// The read-only tree's answers. The order of the tests is the kernel's: the node's type is
// looked at before the file system's being read-only, so writing a directory is EISDIR and
// creating an existing file without O_EXCL opens it.
#include "mx_tree_policy.h"

#include <cerrno>

#ifndef EROFS
#define EROFS 30
#endif

namespace mx {

namespace {

using Do = TreeAnswer::Do;

TreeAnswer refuse(int error) { return {Do::refuse, error}; }

TreeAnswer open_answer(const TreeLookup& found, const TreeIntent& intent, TreeSystem system) {
    const bool is_directory = found.where == TreeLookup::Where::directory;
    if (found.where == TreeLookup::Where::error) {
        // Making a new name is what a read-only file system refuses; an unnamed file needs
        // an existing directory.
        if (found.error == ENOENT && intent.create && !intent.path_only) return refuse(EROFS);
        return refuse(found.error);
    }
    if (intent.path_only) {
        if (intent.directory && !is_directory) return refuse(ENOTDIR);
        return {Do::open_path, 0};
    }
    if (intent.tmpfile) return refuse(is_directory ? EROFS : ENOTDIR);
    if (is_directory) {
        if (intent.create && intent.exclusive) return refuse(EEXIST);
        // The interpreter's own open on Windows opens no directory.
        if (system == TreeSystem::windows) return refuse(EISDIR);
        if (intent.write || intent.create) return refuse(EISDIR);
        return {Do::open_directory, 0};
    }
    if (intent.directory) return refuse(ENOTDIR);
    if (intent.create && intent.exclusive) return refuse(EEXIST);
    if (intent.write || intent.truncate) return refuse(EROFS);
    // O_CREAT of an existing name creates nothing, and appending needs writing.
    return {Do::open_file, 0};
}

}  // namespace

TreeAnswer tree_answer(const TreeLookup& found, TreeCall call, const TreeIntent& intent,
                       TreeSystem system) {
    const bool is_error = found.where == TreeLookup::Where::error;
    switch (call) {
        case TreeCall::open:
            return open_answer(found, intent, system);
        case TreeCall::stat:
            return is_error ? refuse(found.error) : TreeAnswer{Do::answer, 0};
        case TreeCall::access:
            if (is_error) return refuse(found.error);
            if (intent.write) return refuse(EROFS);
            // No tree file is a program.
            if (intent.execute && found.where == TreeLookup::Where::file) return refuse(EACCES);
            return {Do::answer, 0};
        case TreeCall::opendir:
            if (is_error) return refuse(found.error);
            if (found.where == TreeLookup::Where::file) return refuse(ENOTDIR);
            return {Do::open_directory, 0};
        case TreeCall::change:
            // A missing name would have to be made or looked up on a file system that allows
            // no change: EROFS, as for the names that are there.
            if (is_error && found.error != ENOENT) return refuse(found.error);
            return refuse(EROFS);
        case TreeCall::change_descriptor:
            return refuse(EROFS);
    }
    return refuse(ENOENT);
}

}  // namespace mx
