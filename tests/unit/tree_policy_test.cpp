// The read-only tree's answers, row by row, as a read-only file system gives them on Linux
// (checked against a read-only bind mount) and as the interpreter's own calls give them on
// Windows.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "mx_tree_policy.h"

namespace {

using mx::TreeAnswer;
using mx::TreeCall;
using mx::TreeIntent;
using mx::TreeLookup;
using mx::TreeSystem;
using Do = TreeAnswer::Do;
using Where = TreeLookup::Where;

TreeLookup found(Where where, int error = 0) {
    TreeLookup lookup;
    lookup.where = where;
    lookup.error = error;
    return lookup;
}

const TreeLookup kFile = found(Where::file);
const TreeLookup kDirectory = found(Where::directory);
const TreeLookup kMissing = found(Where::error, ENOENT);
const TreeLookup kBelowFile = found(Where::error, ENOTDIR);

TreeIntent intent(std::initializer_list<bool TreeIntent::*> flags) {
    TreeIntent out;
    for (bool TreeIntent::*flag : flags) out.*flag = true;
    return out;
}

constexpr auto kWrite = &TreeIntent::write;
constexpr auto kExecute = &TreeIntent::execute;
constexpr auto kCreate = &TreeIntent::create;
constexpr auto kExclusive = &TreeIntent::exclusive;
constexpr auto kTruncate = &TreeIntent::truncate;
constexpr auto kAppend = &TreeIntent::append;
constexpr auto kDirectoryOnly = &TreeIntent::directory;
constexpr auto kPath = &TreeIntent::path_only;
constexpr auto kTmpfile = &TreeIntent::tmpfile;

struct Row {
    const char* what;
    TreeLookup lookup;
    TreeCall call;
    TreeIntent intent;
    TreeSystem system;
    Do expected;
    int error;
};

void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const TreeAnswer answer = mx::tree_answer(row.lookup, row.call, row.intent, row.system);
        EXPECT_EQ(static_cast<int>(answer.what), static_cast<int>(row.expected)) << row.what;
        EXPECT_EQ(answer.error, row.error) << row.what;
    }
}

constexpr TreeSystem P = TreeSystem::posix;
constexpr TreeSystem W = TreeSystem::windows;

TEST(TreePolicy, OpensAsAReadOnlyFileSystem) {
    check({
        {"read a file", kFile, TreeCall::open, {}, P, Do::open_file, 0},
        {"RDONLY|CREAT of an existing file", kFile, TreeCall::open, intent({kCreate}), P,
         Do::open_file, 0},
        {"RDONLY|APPEND", kFile, TreeCall::open, intent({kAppend}), P, Do::open_file, 0},
        {"RDONLY|TRUNC", kFile, TreeCall::open, intent({kTruncate}), P, Do::refuse, EROFS},
        {"WRONLY", kFile, TreeCall::open, intent({kWrite}), P, Do::refuse, EROFS},
        {"WRONLY|APPEND", kFile, TreeCall::open, intent({kWrite, kAppend}), P, Do::refuse, EROFS},
        {"CREAT|EXCL of an existing file", kFile, TreeCall::open,
         intent({kWrite, kCreate, kExclusive}), P, Do::refuse, EEXIST},
        {"CREAT of a new name", kMissing, TreeCall::open, intent({kWrite, kCreate}), P, Do::refuse,
         EROFS},
        {"RDONLY|CREAT of a new name", kMissing, TreeCall::open, intent({kCreate}), P, Do::refuse,
         EROFS},
        {"read a missing name", kMissing, TreeCall::open, {}, P, Do::refuse, ENOENT},
        {"create below a file", kBelowFile, TreeCall::open, intent({kCreate}), P, Do::refuse,
         ENOTDIR},
        {"O_DIRECTORY of a file", kFile, TreeCall::open, intent({kDirectoryOnly}), P, Do::refuse,
         ENOTDIR},
        {"read a directory", kDirectory, TreeCall::open, {}, P, Do::open_directory, 0},
        {"O_DIRECTORY of a directory", kDirectory, TreeCall::open, intent({kDirectoryOnly}), P,
         Do::open_directory, 0},
        {"RDONLY|TRUNC of a directory", kDirectory, TreeCall::open, intent({kTruncate}), P,
         Do::open_directory, 0},
        {"WRONLY of a directory", kDirectory, TreeCall::open, intent({kWrite}), P, Do::refuse,
         EISDIR},
        {"CREAT of a directory", kDirectory, TreeCall::open, intent({kCreate}), P, Do::refuse,
         EISDIR},
        {"CREAT|EXCL of a directory", kDirectory, TreeCall::open, intent({kCreate, kExclusive}), P,
         Do::refuse, EEXIST},
        {"O_PATH of a file", kFile, TreeCall::open, intent({kPath}), P, Do::open_path, 0},
        {"O_PATH ignores writing", kFile, TreeCall::open, intent({kPath, kWrite, kTruncate}), P,
         Do::open_path, 0},
        {"O_PATH|O_DIRECTORY of a file", kFile, TreeCall::open, intent({kPath, kDirectoryOnly}), P,
         Do::refuse, ENOTDIR},
        {"O_PATH of a directory", kDirectory, TreeCall::open, intent({kPath}), P, Do::open_path, 0},
        {"O_PATH|O_CREAT of a missing name", kMissing, TreeCall::open, intent({kPath, kCreate}), P,
         Do::refuse, ENOENT},
        {"O_TMPFILE in a directory", kDirectory, TreeCall::open, intent({kTmpfile, kWrite}), P,
         Do::refuse, EROFS},
        {"O_TMPFILE on a file", kFile, TreeCall::open, intent({kTmpfile, kWrite}), P, Do::refuse,
         ENOTDIR},
        {"O_TMPFILE in a missing directory", kMissing, TreeCall::open, intent({kTmpfile, kWrite}),
         P, Do::refuse, ENOENT},
    });
}

TEST(TreePolicy, WindowsOpensNoDirectory) {
    check({
        {"read a file", kFile, TreeCall::open, {}, W, Do::open_file, 0},
        {"read a directory", kDirectory, TreeCall::open, {}, W, Do::refuse, EISDIR},
        {"CREAT|EXCL of a directory", kDirectory, TreeCall::open, intent({kCreate, kExclusive}), W,
         Do::refuse, EEXIST},
        {"write a file", kFile, TreeCall::open, intent({kWrite}), W, Do::refuse, EROFS},
        {"create a new name", kMissing, TreeCall::open, intent({kWrite, kCreate}), W, Do::refuse,
         EROFS},
    });
}

TEST(TreePolicy, StatAccessAndListing) {
    check({
        {"stat a file", kFile, TreeCall::stat, {}, P, Do::answer, 0},
        {"stat a directory", kDirectory, TreeCall::stat, {}, P, Do::answer, 0},
        {"stat a missing name", kMissing, TreeCall::stat, {}, P, Do::refuse, ENOENT},
        {"stat below a file", kBelowFile, TreeCall::stat, {}, P, Do::refuse, ENOTDIR},
        {"R_OK", kFile, TreeCall::access, {}, P, Do::answer, 0},
        {"W_OK", kFile, TreeCall::access, intent({kWrite}), P, Do::refuse, EROFS},
        {"W_OK of a directory", kDirectory, TreeCall::access, intent({kWrite}), W, Do::refuse,
         EROFS},
        {"X_OK of a file", kFile, TreeCall::access, intent({kExecute}), P, Do::refuse, EACCES},
        {"X_OK of a directory", kDirectory, TreeCall::access, intent({kExecute}), P, Do::answer, 0},
        {"access a missing name", kMissing, TreeCall::access, intent({kWrite}), P, Do::refuse,
         ENOENT},
        {"opendir a directory", kDirectory, TreeCall::opendir, {}, P, Do::open_directory, 0},
        {"opendir a file", kFile, TreeCall::opendir, {}, P, Do::refuse, ENOTDIR},
        {"opendir a missing name", kMissing, TreeCall::opendir, {}, P, Do::refuse, ENOENT},
    });
}

TEST(TreePolicy, NothingChanges) {
    check({
        {"change a file", kFile, TreeCall::change, {}, P, Do::refuse, EROFS},
        {"change a directory", kDirectory, TreeCall::change, {}, P, Do::refuse, EROFS},
        {"make a new name", kMissing, TreeCall::change, {}, P, Do::refuse, EROFS},
        {"change below a file", kBelowFile, TreeCall::change, {}, P, Do::refuse, ENOTDIR},
        {"change an open file", kFile, TreeCall::change_descriptor, {}, P, Do::refuse, EROFS},
        {"change an open file (Windows)",
         kFile,
         TreeCall::change_descriptor,
         {},
         W,
         Do::refuse,
         EROFS},
    });
}

}  // namespace
