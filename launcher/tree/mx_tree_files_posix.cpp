// The archive tree below the interpreter. The executable defines the C library's file calls
// itself: the statically linked interpreter binds to them at link time, and the modules it
// loads bind to them as they bind to its API, through the executable's exports. A path in the
// tree is answered here; any other path, descriptor or stream goes to the system untouched.
//
// A tree file opens as a real descriptor: a new opening of the entry's one sealed memory file
// (made while any descriptor of it is open), so reads, seeks, mmap, copies and locks work as on
// any file, and the bytes are in memory once. A large entry's file is filled as it is read:
// the calls that read a descriptor's bytes first fill it up to what they ask, and one that can
// hand it to another program (an inheriting dup, clearing close-on-exec) fills it whole. The
// kernel files behind descriptors handed out here are remembered, so fstat, openat and
// fdopendir know them, their duplicates included, and labelled once a program the process
// starts may inherit them, so a child copy of the program knows those it inherits. A tree
// directory's kernel file is an empty memory file until the kernel must show a directory.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mx_image_state.h"
#include "mx_memfile.h"
#include "mx_memfile_posix.h"
#include "mx_module.h"
#include "mx_selfmap.h"
#include "mx_system_calls.h"
#include "mx_tree_files.h"
#include "mx_tree_lookup.h"
#include "mx_tree_policy.h"
#include "mx_tree_state.h"
#include "mx_tree_stream.h"

namespace mx {

namespace {

// The kernel's own calls behind the C library's names that the launcher defines, and those it
// uses only here, made directly: no name to bind at start.
ssize_t kernel_read(int fd, void* buffer, size_t count) {
    return syscall(SYS_read, fd, buffer, count);
}
ssize_t kernel_pread(int fd, void* buffer, size_t count, off_t offset) {
    return syscall(SYS_pread64, fd, buffer, count, offset);
}
ssize_t kernel_pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return syscall(SYS_pwrite64, fd, buffer, count, offset);
}
off_t kernel_lseek(int fd, off_t offset, int whence) {
    return syscall(SYS_lseek, fd, offset, whence);
}
int kernel_fcntl(int fd, int command, long argument = 0) {
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}
int kernel_fcntl(int fd, int command, const void* argument) {
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}
int kernel_dup2(int fd, int target) { return static_cast<int>(syscall(SYS_dup2, fd, target)); }
int kernel_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

[[noreturn]] void buffer_overflow() {
    static const char text[] = "*** buffer overflow detected ***: terminated\n";
    syscall(SYS_write, 2, text, sizeof text - 1);
    abort();
}

template <typename F>
void find_call(F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

SystemCalls load_system_calls() {
    SystemCalls calls{};
#define MX_FIND(name) find_call(calls.name, #name)
    MX_FIND(open);
    MX_FIND(openat);
    MX_FIND(fopen);
    MX_FIND(stat);
    MX_FIND(lstat);
    MX_FIND(fstat);
    MX_FIND(fstatat);
    MX_FIND(statx);
    MX_FIND(access);
    MX_FIND(eaccess);
    MX_FIND(faccessat);
    MX_FIND(opendir);
    MX_FIND(fdopendir);
    MX_FIND(readdir);
    MX_FIND(closedir);
    MX_FIND(rewinddir);
    MX_FIND(telldir);
    MX_FIND(seekdir);
    MX_FIND(dirfd);
    MX_FIND(readlink);
    MX_FIND(realpath);
    MX_FIND(dlopen);
    MX_FIND(dlerror);
    MX_FIND(mkdir);
    MX_FIND(rmdir);
    MX_FIND(unlink);
    MX_FIND(rename);
    MX_FIND(link);
    MX_FIND(symlink);
    MX_FIND(chmod);
    MX_FIND(chown);
    MX_FIND(lchown);
    MX_FIND(truncate);
    MX_FIND(utimensat);
    MX_FIND(utimes);
    MX_FIND(lutimes);
    MX_FIND(mkfifo);
    MX_FIND(remove);
#undef MX_FIND
    calls.memfd_create = ::memfd_create;
    calls.write = ::write;
    calls.mmap = ::mmap;
    // The rest are found on first use (late_call): a start that never calls them pays nothing.
    return calls;
}

// A call of the table found when first needed; racing threads find and store the same address.
template <typename F>
F late_call(F& slot, const char* name) {
    F found = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (found == nullptr) {
        find_call(found, name);
        __atomic_store_n(&slot, found, __ATOMIC_RELEASE);
    }
    return found;
}

#define MX_LATE(name) late_call(system_calls().name, #name)

// Set while the tree may be served: from the archive's indexing to the clean-up at exit.
std::atomic<bool> serving{false};

// The device every node of the tree reports: no disk has it, so no disk file is ever taken for
// one of the tree's (File.identical?, a copy's same-file check).
const dev_t kTreeDevice = makedev(0xfff, 0xfe);

// What a descriptor handed out for a tree node stands for, known by the kernel's identity of
// the file behind it (device and inode), so its duplicates, its reopenings and a child's
// inherited copy are known too, and a number closed and reused for another file is not.
struct NodeKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const NodeKey& other) const { return dev == other.dev && ino == other.ino; }
};

struct NodeKeyHash {
    size_t operator()(const NodeKey& key) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(key.ino) * 31 +
                                     static_cast<uint64_t>(key.dev));
    }
};

struct OpenNode {
    std::string relative;
    TreeFile file;  // a file's entry
    bool directory = false;
    bool kernel_directory = false;  // the kernel's file is a (removed) directory
    bool labelled = false;          // its kernel file carries the node's label (label_node)
};

// How many kernel files one tree node keeps records for (older ones are forgotten, with any
// descriptor still open on them), and how many of its descriptors it remembers to reopen.
constexpr size_t kKeysPerNode = 4;
constexpr size_t kDescriptorsPerNode = 8;

// The kernel files that stand for one tree node, newest last, and descriptors handed out for
// it, which a new opening reopens while one of them still stands for it: the node's bytes
// are then in memory once however often it is open, and nothing is held once it is closed.
struct KnownNode {
    std::vector<NodeKey> keys;
    std::vector<int> fds;
};

// Guards the tables below. Held across fork (see serve_tree), so a child never starts with
// it taken by a thread that does not exist there. Each lock of the file calls is taken alone,
// never while another is held: what is called while one is held goes straight to the system.
std::mutex layer_lock;

// A large entry's memory file stays open after its last descriptor closes, so that opening it
// again, as a loop of short reads does, fills nothing: at most this many, of this many bytes
// in all, the least recently made given up first.
constexpr size_t kKeptFiles = 4;
constexpr uint64_t kKeptBytes = uint64_t{1} << 30;
constexpr uint64_t kKeptFileMinimum = uint64_t{1} << 20;

struct KeptFile {
    std::string relative;
    int fd;
    uint64_t size;
};

struct Tables {
    std::unordered_map<NodeKey, OpenNode, NodeKeyHash> nodes;
    std::unordered_map<std::string, KnownNode> files, directories;  // by relative path
    std::unordered_set<const void*> streams;
    std::vector<KeptFile> kept;  // oldest first
    uint64_t kept_bytes = 0;
    std::vector<KeptFile> kept_directories;    // the same for directories' stand-ins (size 0)
    std::unordered_set<std::string> linkless;  // disk directories found to be no links
};

// How many directory stand-ins stay open after their last descriptor closes, so a walk that
// opens the same directories again makes none anew.
constexpr size_t kKeptDirectories = 8;

Tables& tables() {
    static auto* t = new Tables;
    return *t;
}

// True for an entry whose memory file is kept, and filled as it is read.
bool is_large_entry(uint64_t size) { return size >= kKeptFileMinimum && size <= kKeptBytes; }

// A large entry's memory file while part of it is still to be written: its own read-write
// descriptor (the kept one) and the entry's bytes. Reads never pass `filled` unfilled, and
// only the file's own readers wait for it: a descriptor that may outlive the process's view
// of the bytes is filled whole first.
struct PendingFill {
    const uint8_t* data;  // nullptr once the bytes are gone: reads then fail with EIO
    uint64_t size;
    uint64_t filled;
    int writer;
};

// Guards the table below; taken after layer_lock, never before.
std::mutex fill_lock;

std::unordered_map<NodeKey, PendingFill, NodeKeyHash>& pending_fills() {
    static auto* pending = new std::unordered_map<NodeKey, PendingFill, NodeKeyHash>;
    return *pending;
}

// How many files are pending: while none is, the reading calls cost one load.
std::atomic<size_t> pending_count{0};

// Descriptor numbers that may stand for a pending file; numbers past the table are always
// looked at. A mark is a hint: a number closed and reused is looked at once and unmarked.
constexpr int kMarkedDescriptors = 1 << 16;
std::atomic<bool> maybe_pending[kMarkedDescriptors];

constexpr uint64_t kFillStep = 256 * 1024;
constexpr uint64_t kWhole = UINT64_MAX;

void mark_pending(int fd, bool on) {
    if (fd >= 0 && fd < kMarkedDescriptors) maybe_pending[fd].store(on, std::memory_order_relaxed);
}

bool may_be_pending(int fd) {
    if (pending_count.load(std::memory_order_acquire) == 0 || fd < 0) return false;
    return fd >= kMarkedDescriptors || maybe_pending[fd].load(std::memory_order_relaxed);
}

// Descriptor numbers that may stand for a directory's memory file (see open_node), and how
// many are marked: a call that needs the kernel to see a directory (reading its bytes, say)
// puts a removed directory in at the number first. A mark is a hint, as above; a number
// past the table is never handed out with a memory file.
std::atomic<bool> maybe_memory_directory[kMarkedDescriptors];
std::atomic<size_t> memory_directory_marks{0};

void mark_memory_directory(int fd, bool on) {
    if (fd < 0 || fd >= kMarkedDescriptors) return;
    if (maybe_memory_directory[fd].exchange(on, std::memory_order_relaxed) == on) return;
    if (on)
        memory_directory_marks.fetch_add(1, std::memory_order_release);
    else
        memory_directory_marks.fetch_sub(1, std::memory_order_release);
}

inline bool may_be_memory_directory(int fd) {
    return memory_directory_marks.load(std::memory_order_acquire) != 0 && fd >= 0 &&
           fd < kMarkedDescriptors && maybe_memory_directory[fd].load(std::memory_order_relaxed);
}

// A number closed, or given to another file.
inline void unmark_memory_directory(int fd) {
    if (may_be_memory_directory(fd)) mark_memory_directory(fd, false);
}

using PendingIterator = std::unordered_map<NodeKey, PendingFill, NodeKeyHash>::iterator;

// The pending fill of the kernel file behind `fd`, or the table's end. With fill_lock held.
PendingIterator pending_fill_of(int fd) {
    struct stat actual;
    if (system_calls().fstat(fd, &actual) != 0) return pending_fills().end();
    return pending_fills().find(NodeKey{actual.st_dev, actual.st_ino});
}

// Writes the entry's bytes up to `end` (at least a step more, in steps that grow with what is
// read, so a file read piece by piece is filled in few calls), sealing the file once whole.
// With fill_lock held; 0 or errno.
int fill_up_to(PendingIterator pending, uint64_t end) {
    PendingFill& fill = pending->second;
    if (end <= fill.filled) return 0;
    if (fill.data == nullptr) return EIO;
    const uint64_t step = std::max(kFillStep, fill.filled);
    end = std::min(fill.size, std::max(end, std::min(fill.filled + step, fill.size)));
    while (fill.filled < end) {
        const ssize_t n =
            kernel_pwrite(fill.writer, fill.data + fill.filled,
                          static_cast<size_t>(end - fill.filled), static_cast<off_t>(fill.filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPERM && (kernel_fcntl(fill.writer, F_GET_SEALS) & F_SEAL_WRITE)) {
            fill.filled = fill.size;  // a forked copy of the process filled and sealed it
            break;
        }
        if (n < 0) return errno;
        if (n == 0) return EIO;
        fill.filled += static_cast<uint64_t>(n);
    }
    if (fill.filled == fill.size) {
        kernel_fcntl(fill.writer, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SEAL);
        pending_fills().erase(pending);
        pending_count.fetch_sub(1, std::memory_order_release);
    }
    return 0;
}

// Makes bytes [0, end) of the file behind `fd` readable where it is a pending memory file
// (`end` kWhole: all of it). 0 or errno.
int fill_descriptor(int fd, uint64_t end) {
    if (!may_be_pending(fd)) return 0;
    std::lock_guard guard(fill_lock);
    const PendingIterator pending = pending_fill_of(fd);
    if (pending == pending_fills().end()) {
        mark_pending(fd, false);
        return 0;
    }
    return fill_up_to(pending, end);
}

// The same for a call that reads `count` bytes at the descriptor's position.
int fill_at_position(int fd, size_t count) {
    if (!may_be_pending(fd)) return 0;
    const off_t position = kernel_lseek(fd, 0, SEEK_CUR);
    if (position < 0) return 0;  // no file: nothing of ours
    const uint64_t start = static_cast<uint64_t>(position);
    return fill_descriptor(fd, count > kWhole - start ? kWhole : start + count);
}

// The same for a call that reads `count` bytes at `offset`, or at the position for nullptr.
int fill_at(int fd, const off_t* offset, size_t count) {
    if (offset == nullptr) return fill_at_position(fd, count);
    if (*offset < 0) return 0;
    const uint64_t start = static_cast<uint64_t>(*offset);
    return fill_descriptor(fd, count > kWhole - start ? kWhole : start + count);
}

// A descriptor just made for a file that may be pending: marked to be filled as it is read,
// or, where a program it starts would inherit it, filled whole. 0 or errno.
int settle_new_descriptor(int fd, bool close_on_exec) {
    if (pending_count.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard guard(fill_lock);
    const PendingIterator pending = pending_fill_of(fd);
    if (pending == pending_fills().end()) return 0;
    if (!close_on_exec) return fill_up_to(pending, kWhole);
    mark_pending(fd, true);
    return 0;
}

// Fills the kept memory file `writer` whole before it is closed; where that fails, its
// readers get EIO rather than unwritten bytes.
void finish_before_close(int writer) {
    if (pending_count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard guard(fill_lock);
    const PendingIterator pending = pending_fill_of(writer);
    if (pending == pending_fills().end() || fill_up_to(pending, kWhole) == 0) return;
    pending->second.data = nullptr;
    pending->second.writer = -1;
}

// True for a failed call's result where the descriptor limit refused it.
bool refused_for_limit(int result) { return result < 0 && errno == EMFILE; }
bool refused_for_limit(const void* result) { return result == nullptr && errno == EMFILE; }

// Keeps `fd`, the new memory file of a large entry of `size` bytes (see kKeptFiles); false when
// the entry is too small to keep. Called with layer_lock held.
bool keep_file(const std::string& relative, uint64_t size, int fd) {
    if (!is_large_entry(size)) return false;
    Tables& t = tables();
    while (!t.kept.empty() && (t.kept.size() >= kKeptFiles || t.kept_bytes + size > kKeptBytes)) {
        finish_before_close(t.kept.front().fd);
        close(t.kept.front().fd);
        t.kept_bytes -= t.kept.front().size;
        t.kept.erase(t.kept.begin());
    }
    t.kept.push_back(KeptFile{relative, fd, size});
    t.kept_bytes += size;
    return true;
}

// Keeps `fd`, a new directory stand-in, the least recently made given up past the bound.
void keep_directory(const std::string& relative, int fd) {
    std::vector<KeptFile>& kept = tables().kept_directories;
    if (kept.size() >= kKeptDirectories) {
        close(kept.front().fd);
        kept.erase(kept.begin());
    }
    kept.push_back(KeptFile{relative, fd, 0});
}

int kept_directory(const std::string& relative) {
    for (const KeptFile& kept : tables().kept_directories)
        if (kept.relative == relative) return kept.fd;
    return -1;
}

// Gives up every kept descriptor but `spare`, for a descriptor the limit refused: the limit
// then counts what the program holds, as it does without the tree. With layer_lock held; true
// when one was closed.
bool release_kept(int spare) {
    Tables& t = tables();
    bool released = false;
    for (auto it = t.kept_directories.begin(); it != t.kept_directories.end();) {
        if (it->fd == spare) {
            ++it;
            continue;
        }
        close(it->fd);
        it = t.kept_directories.erase(it);
        released = true;
    }
    for (auto it = t.kept.begin(); it != t.kept.end();) {
        if (it->fd == spare) {
            ++it;
            continue;
        }
        finish_before_close(it->fd);
        close(it->fd);
        t.kept_bytes -= it->size;
        it = t.kept.erase(it);
        released = true;
    }
    return released;
}

// A system call that makes a descriptor, tried again once kept descriptors are given up where
// the limit refused it.
template <typename Call>
auto with_descriptors(Call call) {
    auto result = call();
    if (!refused_for_limit(result)) return result;
    bool released;
    {
        std::lock_guard guard(layer_lock);
        released = release_kept(-1);
    }
    if (released) result = call();
    return result;
}

// Takes `fd`, a kept directory stand-in, out of the kept ones, to be handed out itself.
void unkeep_directory(int fd) {
    std::vector<KeptFile>& kept = tables().kept_directories;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->fd == fd) {
            kept.erase(it);
            return;
        }
    }
}

// The kept memory file of an entry, or -1.
int kept_file(const std::string& relative) {
    for (const KeptFile& kept : tables().kept)
        if (kept.relative == relative) return kept.fd;
    return -1;
}

// Set once the first node is handed out: until then no fstat needs a look at the tables.
std::atomic<bool> any_nodes{false};

// A directory stream over a tree directory: where it is in the directory's listing, which
// the tree keeps (a stream holds no copy), and the descriptor it holds, as a system stream
// holds one, so open streams count toward the descriptor limit.
struct TreeDirStream {
    std::string relative;
    size_t position = 0;
    int fd = -1;
    struct dirent entry;
};

TreeDirStream* tree_stream(DIR* dir) {
    if (!any_nodes.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard guard(layer_lock);
    return tables().streams.count(dir) != 0 ? reinterpret_cast<TreeDirStream*>(dir) : nullptr;
}

int fail(int error) {
    errno = error;
    return -1;
}

bool adopt_inherited(int fd, const struct stat& actual, OpenNode& node);

// The tree node a file of these kernel facts stands for (`fd`, where known, the descriptor
// they are of); false when none of the tree's.
bool node_of_stat(const struct stat& actual, OpenNode& node, int fd = -1) {
    if (any_nodes.load(std::memory_order_acquire)) {
        std::lock_guard guard(layer_lock);
        auto found = tables().nodes.find(NodeKey{actual.st_dev, actual.st_ino});
        // A kernel directory of the tree's is a removed one; a live name with a reused
        // number is someone else's.
        if (found != tables().nodes.end() &&
            (found->second.kernel_directory ? S_ISDIR(actual.st_mode) && actual.st_nlink == 0
                                            : S_ISREG(actual.st_mode))) {
            node = found->second;
            return true;
        }
    }
    // A kernel file the tree makes is a removed one: only such a file may be one inherited
    // from a parent copy of the program.
    return fd >= 0 && actual.st_nlink == 0 && adopt_inherited(fd, actual, node);
}

bool node_of_descriptor(int fd, OpenNode& node) {
    struct stat actual;
    if (system_calls().fstat(fd, &actual) != 0) return false;
    return node_of_stat(actual, node, fd);
}

// The working directory when it is one of the tree's (its relative path), guarded by
// directory_lock (a lock of its own: path walks that take it may run while layer_lock is
// held); `in_tree_directory` says whether there is one, for a look without the lock.
std::mutex directory_lock;
std::string tree_directory;
std::atomic<bool> in_tree_directory{false};

// True when the disk has a name at the tree's root: paths that reach it through a disk's
// symbolic link are then walked here first, so the disk's files there are never seen.
std::atomic<bool> disk_has_root{false};

// An empty name relative to a tree directory names nothing, as on the disk (AT_EMPTY_PATH is
// the caller's to honour before it asks).
TreeLookup empty_name(TreeLookup found) {
    found.where = TreeLookup::Where::error;
    found.error = ENOENT;
    return found;
}

TreeLookup locate_lexically(int dirfd, std::string_view text) {
    TreeLookup found;
    if (!text.empty() && text.front() == '/') {
        if (!may_be_tree_path(text)) return found;
        return lookup_tree_path(tree_state().tree, text);
    }
    if (dirfd == AT_FDCWD) {
        if (!in_tree_directory.load(std::memory_order_acquire)) return found;
        std::string base;
        {
            std::lock_guard guard(directory_lock);
            base = tree_directory;
        }
        if (!in_tree_directory.load(std::memory_order_acquire)) return found;
        return text.empty() ? empty_name(found) : lookup_tree_path(tree_state().tree, text, &base);
    }
    OpenNode base;
    if (!node_of_descriptor(dirfd, base)) return found;
    if (!base.directory) {
        found.where = TreeLookup::Where::error;
        found.error = ENOTDIR;
        return found;
    }
    if (text.empty()) return empty_name(found);
    return lookup_tree_path(tree_state().tree, text, &base.relative);
}

// Disk directories met on the way to a missing name that were no links, so that the next
// missing name below them costs one look; forgotten all at once past a bound.
bool knows_linkless(const std::string& directory) {
    std::lock_guard guard(layer_lock);
    return tables().linkless.count(directory) != 0;
}

void remember_linkless(const std::string& directory) {
    std::lock_guard guard(layer_lock);
    std::unordered_set<std::string>& known = tables().linkless;
    if (known.size() >= 4096) known.clear();
    known.insert(directory);
}

// The path the disk's symbolic links make of an absolute `path`, as far as they lead into the
// tree's root: its text from there on (to be walked in the tree), or "" when no link on the
// way leads there or a part of it is missing on the disk.
std::string through_disk_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        const std::optional<std::string> normal = normalised_absolute(path);
        if (!normal) return "";
        if (tree_relative(*normal)) return *normal;
        // The first component, from the left, that is a link.
        size_t end = 0;
        bool followed = false;
        while (end < normal->size()) {
            end = normal->find('/', end + 1);
            if (end == std::string::npos) end = normal->size();
            const std::string prefix = normal->substr(0, end);
            if (end < normal->size() && knows_linkless(prefix)) continue;
            struct stat info;
            if (system_calls().lstat(prefix.c_str(), &info) != 0) return "";
            if (!S_ISLNK(info.st_mode)) {
                if (S_ISDIR(info.st_mode)) remember_linkless(prefix);
                continue;
            }
            char target[PATH_MAX];
            const ssize_t n = system_calls().readlink(prefix.c_str(), target, sizeof target - 1);
            if (n <= 0) return "";
            target[n] = '\0';
            const std::string parent = prefix.substr(0, prefix.rfind('/') + 1);
            path = (target[0] == '/' ? std::string(target) : parent + target) + normal->substr(end);
            followed = true;
            break;
        }
        if (!followed) return "";
    }
    return "";
}

// Where `path` lands, relative to the descriptor `dirfd` (AT_FDCWD or a directory) for a
// relative path. `path` may be rewritten to what the system must see instead.
TreeLookup locate(int dirfd, const char*& path, std::string& rewritten) {
    TreeLookup found;
    if (!serving.load(std::memory_order_acquire) || path == nullptr) return found;
    found = locate_lexically(dirfd, path);
    if (found.where == TreeLookup::Where::outside &&
        disk_has_root.load(std::memory_order_relaxed) && path[0] == '/') {
        const std::string linked = through_disk_links(path);
        if (!linked.empty()) return lookup_tree_path(tree_state().tree, linked);
    }
    if (found.where == TreeLookup::Where::outside && !found.system_path.empty()) {
        rewritten = found.system_path;
        path = rewritten.c_str();
    }
    return found;
}

// After the system found nothing at a path (absolute, or relative to the working directory):
// where the disk's links on the way lead
// into the tree, the tree's answer for it (outside where none does).
TreeLookup locate_after_failure(int dirfd, const char* path) {
    TreeLookup found;
    if (path == nullptr || path[0] == '\0' || (errno != ENOENT && errno != ENOTDIR) ||
        (path[0] != '/' && dirfd != AT_FDCWD) || !serving.load(std::memory_order_acquire) ||
        disk_has_root.load(std::memory_order_relaxed))
        return found;
    const int err = errno;
    std::string absolute = path;
    if (path[0] != '/') {
        char here[PATH_MAX];
        if (MX_LATE(getcwd)(here, sizeof here) == nullptr) {
            errno = err;
            return found;
        }
        absolute = std::string(here) + "/" + path;
    }
    const std::string linked = through_disk_links(absolute);
    if (!linked.empty()) found = lookup_tree_path(tree_state().tree, linked);
    if (found.where == TreeLookup::Where::outside) errno = err;
    return found;
}

bool in_tree(const TreeLookup& found) { return found.where != TreeLookup::Where::outside; }

void fill_stat(const std::string& relative, const TreeFile& file, bool directory,
               struct stat* out) {
    const TreeNodeFacts facts = served_node_facts(relative, file, directory);
    std::memset(out, 0, sizeof *out);
    out->st_dev = kTreeDevice;
    out->st_ino = static_cast<ino_t>(facts.inode);
    out->st_mode = facts.mode;
    out->st_nlink = directory ? 2 : 1;
    out->st_size = static_cast<off_t>(facts.size);
    out->st_blksize = 4096;
    out->st_blocks = static_cast<blkcnt_t>((facts.size + 511) / 512);
    out->st_atim.tv_sec = out->st_mtim.tv_sec = out->st_ctim.tv_sec = facts.time;
}

void fill_statx(const std::string& relative, const TreeFile& file, bool directory,
                struct statx* out) {
    struct stat st;
    fill_stat(relative, file, directory, &st);
    std::memset(out, 0, sizeof *out);
    out->stx_mask = STATX_BASIC_STATS | STATX_BTIME;
    out->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    out->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    out->stx_mode = static_cast<uint16_t>(st.st_mode);
    out->stx_ino = st.st_ino;
    out->stx_size = static_cast<uint64_t>(st.st_size);
    out->stx_blocks = static_cast<uint64_t>(st.st_blocks);
    out->stx_atime.tv_sec = out->stx_btime.tv_sec = out->stx_ctime.tv_sec = out->stx_mtime.tv_sec =
        st.st_mtim.tv_sec;
    out->stx_dev_major = major(kTreeDevice);
    out->stx_dev_minor = minor(kTreeDevice);
}

// Makes an empty directory, removed at once, read-only, in the first place that takes one;
// its descriptor, or -1.
// The label's name, and what starts its value: the running executable's file, so that only a
// copy of the same program, whose tree is the same, takes a label for its own.
constexpr const char* kLabelName = "user.moxel.node";

const std::string& label_prefix() {
    static const std::string prefix = [] {
        const int image = open_own_image();
        struct stat info;
        std::string text;
        if (image >= 0 && system_calls().fstat(image, &info) == 0)
            text = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "\n";
        if (image >= 0) kernel_close(image);
        return text;
    }();
    return prefix;
}

// Labels `fd`, a new kernel file for the node at `relative`, with the node, for a child copy
// of the program that inherits a descriptor of it (or starts in the directory) to know it by.
// Where the file system keeps no labels, such a child sees the kernel's file only.
void label_node(int fd, const std::string& relative, bool directory) {
    const std::string& prefix = label_prefix();
    if (prefix.empty()) return;
    const std::string label = prefix + (directory ? "d:" : "f:") + relative;
    syscall(SYS_fsetxattr, fd, kLabelName, label.data(), label.size(), 0);
}

// Makes an empty directory for the node at `relative`, labelled, removed at once, read-only,
// in the first place that takes one; its descriptor, or -1.
int make_removed_directory(const std::string& relative) {
    // Memory first where no place is asked for: nothing of it ever reaches a disk.
    const char* places[] = {asked_temp_directory(), "/dev/shm", "/tmp", "/var/tmp"};
    for (const char* place : places) {
        if (place == nullptr || *place == '\0') continue;
        std::string path = std::string(place) + "/rubyXXXXXX";
        if (mkdtemp(path.data()) == nullptr) continue;
        const int fd = system_calls().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0) label_node(fd, relative, true);  // while the owner may still write it
        system_calls().chmod(path.c_str(), 0555);
        system_calls().rmdir(path.c_str());
        if (fd >= 0) return fd;
    }
    return -1;
}

// A private memory file holding the bytes (none for a directory), sealed against change, its
// offset past them (what is handed out is a new opening of it, see reopen); where the system has no
// memory files, an unlinked private temporary file. For `lazy`, a memory file of the entry's size
// with nothing written yet, to be filled as read (see PendingFill). Its descriptor, or -1 with
// errno.
int private_copy(const std::string& relative, const TreeFile& file, bool directory,
                 bool close_on_exec, bool lazy = false) {
    std::string name = relative.empty() ? std::string("__moxel__") : relative;
    if (name.size() > 200) name.erase(0, name.size() - 200);
    int fd = system_calls().memfd_create(name.c_str(),
                                         MFD_ALLOW_SEALING | (close_on_exec ? MFD_CLOEXEC : 0));
    if (fd < 0) {
        if (errno != ENOSYS && errno != EINVAL) return -1;
        if (lazy) return fail(ENOSYS);  // filled now by the caller's second try
        const char* dir = asked_temp_directory();
        std::string path = std::string(dir ? dir : "/tmp") + "/rubyXXXXXX";
        fd = mkostemp(path.data(), close_on_exec ? O_CLOEXEC : 0);
        if (fd < 0) return -1;
        system_calls().unlink(path.c_str());
    }
    if (lazy) {
        if (ftruncate(fd, static_cast<off_t>(file.size)) != 0) {
            const int err = errno;
            close(fd);
            return fail(err);
        }
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        return fd;
    }
    if (!directory) {
        const int err = file.data && file.size > 0 ? fill_file(fd, file.data, file.size) : 0;
        if (err != 0) {
            close(fd);
            return fail(err);
        }
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// A new opening of the file behind `fd`, with its own offset and the access asked for: of a
// directory through the directory itself, of a file through /proc or its handle (-1 with errno
// where neither can be used).
int reopen(int fd, bool directory, int flags) {
    if (directory) return system_calls().openat(fd, ".", flags | O_DIRECTORY, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int opened = system_calls().open(path.c_str(), flags, 0);
    if (opened >= 0 || (errno != ENOENT && errno != ENOTDIR)) return opened;
    // Without /proc: by the file's handle, where the process may open by handles.
    struct {
        struct file_handle handle;
        unsigned char bytes[MAX_HANDLE_SZ];
    } known;
    known.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (syscall(SYS_name_to_handle_at, fd, "", &known.handle, &mount_id, AT_EMPTY_PATH) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_open_by_handle_at, fd, &known.handle, flags));
}

// Set once a file's descriptor is a private read-write copy (no way to open the file again):
// F_GETFL then answers for such a descriptor as for the read-only opening it stands for.
std::atomic<bool> private_copies{false};

// Records `fd`, a new kernel file for the node, and forgets the oldest one past the bound.
// Called with layer_lock held; false with errno.
bool record_node(KnownNode& known, int fd, const std::string& relative, const TreeFile& file,
                 bool directory, bool labelled) {
    struct stat actual;
    if (system_calls().fstat(fd, &actual) != 0) return false;
    const NodeKey key{actual.st_dev, actual.st_ino};
    tables().nodes[key] = OpenNode{relative, file, directory, S_ISDIR(actual.st_mode), labelled};
    // A freed number comes round again, for this node or another: the record is the newest
    // node's, and only a record still this node's is forgotten.
    for (auto it = known.keys.begin(); it != known.keys.end(); ++it) {
        if (*it == key) {
            known.keys.erase(it);
            break;
        }
    }
    known.keys.push_back(key);
    if (known.keys.size() > kKeysPerNode) {
        auto oldest = tables().nodes.find(known.keys.front());
        if (oldest != tables().nodes.end() && oldest->second.relative == relative &&
            oldest->second.directory == directory)
            tables().nodes.erase(oldest);
        known.keys.erase(known.keys.begin());
    }
    any_nodes.store(true, std::memory_order_release);
    return true;
}

// Makes `writer`, a new lazy memory file of the entry, pending. With layer_lock held.
void add_pending(int writer, const TreeFile& file) {
    struct stat actual;
    if (system_calls().fstat(writer, &actual) != 0) return;
    std::lock_guard guard(fill_lock);
    pending_fills()[NodeKey{actual.st_dev, actual.st_ino}] =
        PendingFill{file.data, file.size, 0, writer};
    pending_count.fetch_add(1, std::memory_order_release);
}

// A descriptor handed out for the node, remembered to reopen from.
int remember(KnownNode& known, int fd) {
    known.fds.push_back(fd);
    if (known.fds.size() > kDescriptorsPerNode) known.fds.erase(known.fds.begin());
    return fd;
}

// A descriptor this process did not make: the node its kernel file's label names, where the
// label is this program's (a descriptor inherited from a parent copy, or the directory it
// started in), recorded as one of the process's own; `keep` remembers it to open again from.
bool adopt_labelled(int fd, const struct stat& actual, OpenNode& node, bool keep) {
    if (!serving.load(std::memory_order_acquire)) return false;
    char value[PATH_MAX + 64];
    const ssize_t n = syscall(SYS_fgetxattr, fd, kLabelName, value, sizeof value);
    const std::string& prefix = label_prefix();
    if (n <= 0 || prefix.empty()) return false;
    const std::string_view label(value, static_cast<size_t>(n));
    if (label.size() < prefix.size() + 2 || label.substr(0, prefix.size()) != prefix) return false;
    const bool directory = label[prefix.size()] == 'd';
    const std::string relative(label.substr(prefix.size() + 2));
    const ArchiveTree& tree = tree_state().tree;
    if (tree_node(tree, relative) != (directory ? TreeNode::directory : TreeNode::file))
        return false;
    const TreeFile* file = directory ? nullptr : find_tree_file(tree, relative);
    std::lock_guard guard(layer_lock);
    KnownNode& known = (directory ? tables().directories : tables().files)[relative];
    if (!record_node(known, fd, relative, file ? *file : TreeFile{}, directory, true)) return false;
    if (keep) remember(known, fd);
    node = tables().nodes[NodeKey{actual.st_dev, actual.st_ino}];
    return true;
}

bool adopt_inherited(int fd, const struct stat& actual, OpenNode& node) {
    return adopt_labelled(fd, actual, node, true);
}

// `fd`, a new descriptor of the node, remembered, and filled or marked (settle_new_descriptor);
// -1 with errno where a fill it needs fails.
int handed_out(KnownNode& known, int fd, bool close_on_exec) {
    if (const int err = settle_new_descriptor(fd, close_on_exec)) {
        close(fd);
        return fail(err);
    }
    return remember(known, fd);
}

// Makes `fd`, a memory file of a tree node, fit to reach another program: a directory's
// replaced at the same number by a removed directory, as the kernel must show one, a file's
// labelled for a child copy of the program. Called with layer_lock held.
void ready_node(int fd, const NodeKey& key) {
    auto found = tables().nodes.find(key);
    if (found == tables().nodes.end() || found->second.kernel_directory) return;
    if (found->second.directory) {
        const std::string relative = found->second.relative;
        const int stand_in = make_removed_directory(relative);
        const int fd_flags = stand_in >= 0 ? kernel_fcntl(fd, F_GETFD) : -1;
        if (fd_flags >= 0 &&
            record_node(tables().directories[relative], stand_in, relative, TreeFile{}, true,
                        true) &&
            syscall(SYS_dup3, stand_in, fd, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) >= 0) {
            mark_memory_directory(fd, false);
            keep_directory(relative, stand_in);
            return;
        }
        if (stand_in >= 0) kernel_close(stand_in);
        // Where no directory can be made, the child sees the memory file, labelled.
        found = tables().nodes.find(key);
        if (found == tables().nodes.end()) return;
    }
    if (!found->second.labelled) {
        label_node(fd, found->second.relative, found->second.directory);
        found->second.labelled = true;
    }
}

// The same for any descriptor: nothing for one that is no memory file of the tree's.
void ready_descriptor_locked(int fd) {
    struct stat actual;
    if (system_calls().fstat(fd, &actual) != 0 || !S_ISREG(actual.st_mode)) return;
    ready_node(fd, NodeKey{actual.st_dev, actual.st_ino});
}

// `fd`, a descriptor just handed out for a directory, marked where its kernel file is a memory
// file (ready at once where the number is past the marks). With layer_lock held.
void note_directory_descriptor(int fd) {
    struct stat actual;
    if (fd < 0 || system_calls().fstat(fd, &actual) != 0 || !S_ISREG(actual.st_mode)) return;
    if (fd < kMarkedDescriptors)
        mark_memory_directory(fd, true);
    else
        ready_node(fd, NodeKey{actual.st_dev, actual.st_ino});
}

// One of the node's descriptors that still stands for it, or -1; forgets the others.
// `kernel_directory` tells whether its kernel file is a directory, `key` which file it is.
// Called with layer_lock held.
int open_source(KnownNode& known, const std::string& relative, bool directory,
                bool& kernel_directory, NodeKey& key) {
    while (!known.fds.empty()) {
        const int fd = known.fds.back();
        struct stat actual;
        if (system_calls().fstat(fd, &actual) == 0) {
            key = NodeKey{actual.st_dev, actual.st_ino};
            auto found = tables().nodes.find(key);
            kernel_directory = S_ISDIR(actual.st_mode);
            if (found != tables().nodes.end() && found->second.relative == relative &&
                found->second.directory == directory &&
                found->second.kernel_directory == kernel_directory &&
                (!kernel_directory || actual.st_nlink == 0))
                return fd;
        }
        known.fds.pop_back();
    }
    return -1;
}

// A descriptor for a tree node, read-only at offset 0 (or naming it only, for `path_only`):
// a new opening of the node's kernel file while one is open, else of a new one, a memory file
// holding a file's bytes, or for a directory an empty memory file, or an empty removed
// directory where the kernel must see one (`kernel_directory`, or a descriptor a program it
// starts inherits). Returns the descriptor, or -1 with errno.
int open_node(const std::string& relative, const TreeFile& file, bool directory, bool close_on_exec,
              bool path_only = false, bool kernel_directory = false) {
    const int flags = (path_only ? O_PATH : O_RDONLY) | (close_on_exec ? O_CLOEXEC : 0);
    std::lock_guard guard(layer_lock);
    KnownNode& known = (directory ? tables().directories : tables().files)[relative];
    bool source_directory = false;
    NodeKey source_key{};
    int source = directory ? kept_directory(relative) : kept_file(relative);
    bool kept = source >= 0;
    if (kept) source_directory = directory;
    if (source < 0) source = open_source(known, relative, directory, source_directory, source_key);
    if (source >= 0 && kernel_directory && !source_directory) source = -1;
    if (source >= 0) {
        int fd = reopen(source, source_directory, flags);
        if (refused_for_limit(fd)) {
            // Opened again from one of the descriptors handed out, where there is one, so the
            // kept one (a large entry's, filled whole first) can go too.
            bool other_directory = false;
            NodeKey other_key{};
            const int other = open_source(known, relative, directory, other_directory, other_key);
            if (other >= 0 && other != source && release_kept(other)) {
                source = other;
                source_directory = other_directory;
                source_key = other_key;
                kept = false;
                fd = reopen(source, source_directory, flags);
            } else if (release_kept(source)) {
                fd = reopen(source, source_directory, flags);
            }
        }
        if (refused_for_limit(fd) && directory && !path_only &&
            source == kept_directory(relative)) {
            // The last descriptor the limit allows: the kept stand-in itself.
            unkeep_directory(source);
            if (!close_on_exec) kernel_fcntl(source, F_SETFD, 0L);
            fd = source;
        }
        // A descriptor handed out is its owner's to close, on any thread, and its number may
        // have gone to another file since it was checked: only the same kernel file is the
        // node's. The kept ones are the layer's own.
        struct stat actual;
        if (fd >= 0 && (kept || fd == source ||
                        (system_calls().fstat(fd, &actual) == 0 &&
                         NodeKey{actual.st_dev, actual.st_ino} == source_key))) {
            if (!close_on_exec) ready_descriptor_locked(fd);
            if (directory) note_directory_descriptor(fd);
            return handed_out(known, fd, close_on_exec);
        }
        if (fd >= 0)
            close(fd);
        else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            return -1;
    }
    // A new kernel file for the node. A directory's is an empty memory file, one call to make,
    // unless the kernel must see a directory. Where no directory can be made, or a file can be
    // reopened neither by /proc nor by its handle, every descriptor is a copy of its own,
    // filled at once.
    const bool lazy = !directory && is_large_entry(file.size);
    const bool stand_in = directory && (kernel_directory || !close_on_exec);
    int made = stand_in ? make_removed_directory(relative) : -1;
    if (made < 0 && stand_in && errno == EMFILE && release_kept(-1))
        made = make_removed_directory(relative);
    if (made < 0 && !directory) {
        made = private_copy(relative, file, directory, true, lazy);
        if (refused_for_limit(made) && release_kept(-1))
            made = private_copy(relative, file, directory, true, lazy);
    }
    const bool made_directory = made >= 0 && stand_in;
    if (made < 0) made = private_copy(relative, file, directory, true, lazy);
    if (made < 0 && lazy) made = private_copy(relative, file, directory, true);
    if (made < 0) return -1;
    // A memory file is labelled here only for a program it starts; one that becomes
    // inheritable later is labelled then (ready_descriptor).
    const bool labelled = made_directory || !close_on_exec;
    if (!made_directory && labelled) label_node(made, relative, directory);
    int fd = reopen(made, made_directory, flags);
    if (fd < 0 && lazy) {
        close(made);
        made = private_copy(relative, file, directory, true);
        if (made < 0) return -1;
        if (labelled) label_node(made, relative, directory);
    }
    if (fd >= 0) {
        if (made_directory)
            keep_directory(relative, made);
        else if (directory || !keep_file(relative, file.size, made))
            close(made);
        else if (lazy)
            add_pending(made, file);
    } else {
        fd = made;
        if (kernel_lseek(fd, 0, SEEK_SET) != 0) {
            close(fd);
            return fail(EIO);
        }
        if (!close_on_exec) kernel_fcntl(fd, F_SETFD, 0L);
        private_copies.store(true, std::memory_order_release);  // a directory's too
    }
    if (!record_node(known, fd, relative, file, directory, labelled)) {
        const int err = errno;
        close(fd);
        return fail(err);
    }
    if (directory) note_directory_descriptor(fd);
    return handed_out(known, fd, close_on_exec);
}

// ready_node for a descriptor about to become one a program it starts may inherit.
void ready_descriptor(int fd) {
    if (!any_nodes.load(std::memory_order_acquire)) return;
    std::lock_guard guard(layer_lock);
    ready_descriptor_locked(fd);
}

// For a call the kernel answers from the file itself (reading its bytes, mapping it): a
// directory's memory file is replaced by a removed directory first, so the kernel answers as
// for a directory. Inline, as every read passes here.
void put_in_directory(int fd);
inline void kernel_answers(int fd) {
    if (may_be_memory_directory(fd)) put_in_directory(fd);
}

void put_in_directory(int fd) {
    mark_memory_directory(fd, false);
    struct stat actual;
    if (system_calls().fstat(fd, &actual) != 0 || !S_ISREG(actual.st_mode)) return;
    std::lock_guard guard(layer_lock);
    ready_node(fd, NodeKey{actual.st_dev, actual.st_ino});
}

// `result`, a close-on-exec copy of `fd`, marked as `fd` is (see maybe_memory_directory).
void copy_directory_mark(int fd, int result) {
    const bool marked = may_be_memory_directory(fd);
    mark_memory_directory(result, marked);
    if (!marked || result < kMarkedDescriptors) return;
    std::lock_guard guard(layer_lock);
    ready_descriptor_locked(result);
}

TreeIntent open_intent(int flags) {
    TreeIntent intent;
    const int access_mode = flags & O_ACCMODE;
    intent.write = access_mode == O_WRONLY || access_mode == O_RDWR;
    intent.tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
    intent.create = (flags & O_CREAT) != 0;
    intent.exclusive = (flags & O_EXCL) != 0;
    intent.truncate = (flags & O_TRUNC) != 0;
    intent.append = (flags & O_APPEND) != 0;
    intent.directory = !intent.tmpfile && (flags & O_DIRECTORY) != 0;
    intent.path_only = (flags & O_PATH) != 0;
    return intent;
}

int open_found(const TreeLookup& found, int flags) {
    const TreeAnswer answer = tree_answer(found, TreeCall::open, open_intent(flags));
    const bool close_on_exec = (flags & O_CLOEXEC) != 0;
    switch (answer.what) {
        case TreeAnswer::Do::open_file:
            return open_node(found.relative, found.file, false, close_on_exec);
        case TreeAnswer::Do::open_directory:
            return open_node(found.relative, found.file, true, close_on_exec);
        case TreeAnswer::Do::open_path:
            return open_node(found.relative, found.file,
                             found.where == TreeLookup::Where::directory, close_on_exec, true);
        case TreeAnswer::Do::refuse:
        case TreeAnswer::Do::answer:
            break;
    }
    return fail(answer.error != 0 ? answer.error : EIO);
}

int stat_found(const TreeLookup& found, struct stat* out) {
    const TreeAnswer answer = tree_answer(found, TreeCall::stat);
    if (answer.what == TreeAnswer::Do::refuse) return fail(answer.error);
    fill_stat(found.relative, found.file, found.where == TreeLookup::Where::directory, out);
    return 0;
}

int access_found(const TreeLookup& found, int mode) {
    TreeIntent intent;
    intent.write = (mode & W_OK) != 0;
    intent.execute = (mode & X_OK) != 0;
    const TreeAnswer answer = tree_answer(found, TreeCall::access, intent);
    return answer.what == TreeAnswer::Do::refuse ? fail(answer.error) : 0;
}

// A stream over a tree directory, holding `fd`, or a new descriptor of the directory when -1;
// nullptr with errno (EMFILE as for the system's own streams).
DIR* open_stream(const std::string& relative, int fd) {
    if (fd < 0) fd = open_node(relative, TreeFile{}, true, true);
    if (fd < 0) return nullptr;
    auto* stream = new (std::nothrow) TreeDirStream;
    if (stream == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    stream->relative = relative;
    stream->fd = fd;
    std::lock_guard guard(layer_lock);
    tables().streams.insert(stream);
    return reinterpret_cast<DIR*>(stream);
}

struct dirent* read_stream(TreeDirStream& stream) {
    TreeListingEntry listed;
    if (!tree_listing_entry(tree_state().tree, stream.relative, stream.position, listed))
        return nullptr;
    ++stream.position;
    struct dirent& entry = stream.entry;
    std::memset(&entry, 0, sizeof entry);
    entry.d_ino =
        static_cast<ino_t>(served_node_facts(listed.relative, listed.file, listed.directory).inode);
    entry.d_off = static_cast<off_t>(stream.position);
    entry.d_reclen = sizeof entry;
    entry.d_type = listed.directory ? DT_DIR : DT_REG;
    // Tree names are path components, shorter than the system's limit on one.
    const size_t length = std::min(listed.name.size(), sizeof entry.d_name - 1);
    memcpy(entry.d_name, listed.name.data(), length);
    return &entry;
}

// open and openat: a tree path opens here, any other goes to the system as given.
int open_at(int dirfd, const char* path, int flags, mode_t mode) {
    std::string rewritten;
    const TreeLookup found = locate(dirfd, path, rewritten);
    if (in_tree(found)) return open_found(found, flags);
    const int fd = with_descriptors([&] {
        return dirfd == AT_FDCWD ? system_calls().open(path, flags, mode)
                                 : system_calls().openat(dirfd, path, flags, mode);
    });
    if (fd >= 0) {
        // A new opening of a pending memory file by its /proc name.
        if (const int err = settle_new_descriptor(fd, (flags & O_CLOEXEC) != 0)) {
            close(fd);
            return fail(err);
        }
        return fd;
    }
    const TreeLookup linked = locate_after_failure(dirfd, path);
    return in_tree(linked) ? open_found(linked, flags) : -1;
}

// The calls that change the file system: a tree path is on a read-only file system.
template <typename Call, typename... Args>
int changing_call(Call call, const char* path, Args... args) {
    std::string rewritten;
    const TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (in_tree(found)) return fail(tree_answer(found, TreeCall::change).error);
    return call(path, args...);
}

template <typename Call>
int changing_call2(Call call, const char* from, const char* to) {
    std::string rewritten_from, rewritten_to;
    if (in_tree(locate(AT_FDCWD, from, rewritten_from)) ||
        in_tree(locate(AT_FDCWD, to, rewritten_to)))
        return fail(EROFS);
    return call(from, to);
}

// Locks on tree nodes. A node's kernel file is this process's own, so a lock on it excludes
// the process's other openings and its children's, as on a file. Other running copies of the
// program share only the executable's file, opened read-only, which takes no write lock: each
// entry has two bytes of it, far past its end, on which the process holds a read lock while
// any of its openings holds the entry locked, the first byte for exclusive and the second for
// shared. A copy sets its byte and then asks the kernel whether another process's opening of
// the executable holds a byte it conflicts with; where one does, it takes its byte back and
// is refused (or, for a blocking lock, waits and tries again). Setting before looking means
// two copies can never both hold what conflicts, and copies set and look one at a time (see
// take_byte), so two that try at the same moment are never both refused. What the process
// holds is asked of the kernel itself, through an opening of the node's kernel file of its
// own (the probe), so a lock given up by closing the last descriptor that holds it gives the
// bytes up at that close, as on a file.
struct NodeLock {
    int probe = -1;  // -1 where the node cannot be opened again
    int held = 0;    // without a probe: the last lock taken (0, LOCK_SH, LOCK_EX)
    uint64_t position = 0;
    bool exclusive = false;  // the bytes set on the executable
    bool shared = false;
};

std::mutex lock_lock;  // guards the three below; taken after layer_lock, never before
std::unordered_map<std::string, NodeLock>& node_locks() {  // by the node's relative path
    static auto* locks = new std::unordered_map<std::string, NodeLock>;
    return *locks;
}
std::unordered_map<int, int> lock_kinds;  // the lock each descriptor last took, to undo it
int image_lock_fd = -1;
std::atomic<size_t> locked_nodes{0};

// The first of the entry's two bytes: a hash of its name, far past any executable's end.
uint64_t lock_position(const std::string& relative) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const unsigned char c : relative) hash = (hash ^ c) * 0x100000001b3u;
    return (uint64_t{1} << 62) + (hash % (uint64_t{1} << 60)) * 2;
}

int byte_lock(uint64_t position, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(position);
    lock.l_len = 1;
    return kernel_fcntl(image_lock_fd, F_OFD_SETLK, &lock);
}

// True when another process's opening of the executable holds a byte of [position, +length).
bool others_hold(uint64_t position, off_t length) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(position);
    lock.l_len = length;
    return kernel_fcntl(image_lock_fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// What the process's openings of the node hold: 0, LOCK_SH or LOCK_EX.
int held_by_process(NodeLock& node) {
    if (node.probe < 0) return node.held;
    if (MX_LATE(flock)(node.probe, LOCK_EX | LOCK_NB) == 0) {
        MX_LATE(flock)(node.probe, LOCK_UN);
        return 0;
    }
    if (MX_LATE(flock)(node.probe, LOCK_SH | LOCK_NB) == 0) {
        MX_LATE(flock)(node.probe, LOCK_UN);
        return LOCK_SH;
    }
    return LOCK_EX;
}

// Sets the executable's bytes to what the process holds of the node; false where another
// copy holds what conflicts (the byte asked for is then not held). With lock_lock held.
// Sets the byte at `position` unless another process's opening of the executable holds one
// of [first, +length): 1 set, 0 refused, -1 where the byte cannot be set (the process's own
// lock then stands alone). Copies set and look one at a time, under a flock of the
// executable's opening (which a read-only opening may take), held for those two calls only,
// so two that try at once never both give way; where another holds that flock for long,
// they go on without it.
int take_byte(uint64_t position, uint64_t first, off_t length) {
    bool serialised = false;
    for (int tries = 0; tries < 100 && !serialised; ++tries) {
        serialised = MX_LATE(flock)(image_lock_fd, LOCK_EX | LOCK_NB) == 0;
        if (!serialised && errno != EWOULDBLOCK && errno != EINTR) break;
        if (!serialised) {
            const struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    int result = -1;
    if (byte_lock(position, F_RDLCK) == 0) {
        result = others_hold(first, length) ? 0 : 1;
        if (result == 0) byte_lock(position, F_UNLCK);
    }
    if (serialised) MX_LATE(flock)(image_lock_fd, LOCK_UN);
    return result;
}

bool settle_bytes(NodeLock& node) {
    const int want = held_by_process(node);
    if (want == LOCK_EX && !node.exclusive) {
        const int taken = take_byte(node.position, node.position, 2);
        if (taken == 0) return false;
        node.exclusive = taken == 1;
    }
    if (want == LOCK_SH && !node.shared) {
        const int taken = take_byte(node.position + 1, node.position, 1);
        if (taken == 0) return false;
        node.shared = taken == 1;
    }
    if (want != LOCK_EX && node.exclusive) {
        byte_lock(node.position, F_UNLCK);
        node.exclusive = false;
    }
    if (want != LOCK_SH && node.shared) {
        byte_lock(node.position + 1, F_UNLCK);
        node.shared = false;
    }
    return true;
}

// settle_bytes for every locked node, forgetting those nothing holds. With lock_lock held.
void settle_all_locks() {
    for (auto it = node_locks().begin(); it != node_locks().end();) {
        settle_bytes(it->second);
        if (it->second.exclusive || it->second.shared || held_by_process(it->second) != 0) {
            ++it;
            continue;
        }
        if (it->second.probe >= 0) kernel_close(it->second.probe);
        it = node_locks().erase(it);
        locked_nodes.fetch_sub(1, std::memory_order_relaxed);
    }
}

// After a close: a lock that its last descriptor held is given up.
void settle_after_close(int fd) {
    if (locked_nodes.load(std::memory_order_relaxed) == 0) return;
    const int err = errno;
    {
        std::lock_guard guard(lock_lock);
        lock_kinds.erase(fd);
        settle_all_locks();
    }
    errno = err;
}

// The lock state of the node `fd` stands for, made with its probe on first use. With
// lock_lock held; nullptr where the executable cannot be opened (the process's own locks
// then stand alone).
NodeLock* node_lock(int fd, const std::string& relative) {
    if (image_lock_fd < 0) image_lock_fd = open_own_image();
    if (image_lock_fd < 0) return nullptr;
    auto found = node_locks().find(relative);
    if (found != node_locks().end()) return &found->second;
    NodeLock& node = node_locks()[relative];
    node.position = lock_position(relative);
    node.probe = reopen(fd, false, O_RDONLY | O_CLOEXEC);
    locked_nodes.fetch_add(1, std::memory_order_relaxed);
    return &node;
}

// Puts the descriptor's own lock back as it was before a lock that another copy refused.
void undo_lock(int fd, int before) { MX_LATE(flock)(fd, before == 0 ? LOCK_UN : before | LOCK_NB); }

int lock_node(int fd, const std::string& relative, int operation) {
    const int result = MX_LATE(flock)(fd, operation);
    if (result != 0) return result;
    const int kind = operation & ~LOCK_NB;
    struct timespec pause = {0, 1000000};
    while (true) {
        int before = 0;
        {
            std::lock_guard guard(lock_lock);
            NodeLock* node = node_lock(fd, relative);
            if (node == nullptr) return 0;
            auto known = lock_kinds.find(fd);
            before = known == lock_kinds.end() ? 0 : known->second;
            node->held = kind == LOCK_UN ? 0 : kind;
            if (settle_bytes(*node)) {
                if (kind == LOCK_UN)
                    lock_kinds.erase(fd);
                else
                    lock_kinds[fd] = kind;
                settle_all_locks();
                return 0;
            }
            if (operation & LOCK_NB) {
                undo_lock(fd, before);
                node->held = before;
                settle_all_locks();
                return fail(EWOULDBLOCK);
            }
        }
        // Another copy holds it: wait, without the lock, so this process's other threads can
        // give up what that copy may be waiting for.
        if (nanosleep(&pause, nullptr) != 0) {
            std::lock_guard guard(lock_lock);
            undo_lock(fd, before);
            settle_all_locks();
            return fail(EINTR);
        }
        pause.tv_nsec = std::min<long>(pause.tv_nsec * 2, 32000000);
    }
}

// A module opened from the tree failed: the text dlerror gives next, as the loader's would.
thread_local std::string pending_load_error;
thread_local bool load_error_pending = false;

}  // namespace

SystemCalls& system_calls() {
    static SystemCalls calls = load_system_calls();
    return calls;
}

void serve_tree(bool on) {
    // Everything a call may need is made before the first thread or fork can reach it, and
    // the tables' lock is taken across every fork, so the child never finds it held by a
    // thread it does not have.
    static const bool prepared = [] {
        system_calls();
        tables();
        pthread_atfork(
            [] {
                directory_lock.lock();
                layer_lock.lock();
                lock_lock.lock();
                fill_lock.lock();
            },
            [] {
                fill_lock.unlock();
                lock_lock.unlock();
                layer_lock.unlock();
                directory_lock.unlock();
            },
            [] {
                // The bytes locked on the executable are the parent's: the child shares its
                // opening and its probes, and giving a lock up here would give up the
                // parent's. The child's own locks use openings of its own.
                if (image_lock_fd >= 0) kernel_close(image_lock_fd);
                image_lock_fd = -1;
                for (auto& [relative, node] : node_locks())
                    if (node.probe >= 0) kernel_close(node.probe);
                node_locks().clear();
                lock_kinds.clear();
                locked_nodes.store(0, std::memory_order_relaxed);
                fill_lock.unlock();
                lock_lock.unlock();
                layer_lock.unlock();
                directory_lock.unlock();
            });
        return true;
    }();
    (void)prepared;
    if (on) {
        struct stat info;
        const std::string root(kTreeRoot);
        disk_has_root.store(system_calls().lstat(root.c_str(), &info) == 0,
                            std::memory_order_relaxed);
    }
    serving.store(on, std::memory_order_release);
    // Started in a removed directory: a tree directory of a parent copy of the program, when
    // its label says so, is the working directory here too.
    struct stat here;
    if (on && system_calls().stat(".", &here) == 0 && S_ISDIR(here.st_mode) && here.st_nlink == 0) {
        const int fd = system_calls().open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        OpenNode node;
        if (fd >= 0 && adopt_labelled(fd, here, node, false) && node.directory) {
            std::lock_guard guard(directory_lock);
            tree_directory = node.relative;
            in_tree_directory.store(true, std::memory_order_release);
        }
        if (fd >= 0) kernel_close(fd);
    }
    if (!on) {
        // The bytes go with the index: what is still unfilled can no longer be read.
        std::lock_guard guard(fill_lock);
        for (auto& [key, fill] : pending_fills()) fill.data = nullptr;
    }
}

bool readable_tree_file(const char* path, TreeFile& file) {
    std::string rewritten;
    const TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (found.where != TreeLookup::Where::file ||
        tree_answer(found, TreeCall::open, open_intent(O_RDONLY)).what != TreeAnswer::Do::open_file)
        return false;
    file = found.file;
    return true;
}

// A path call's answer: the tree's (by `tree`, given where the path led) for a path of the
// tree, else the disk's by `disk`, and where the disk fails on a path that leads into the tree
// by a link, the tree's for where it leads.
template <typename Tree, typename Disk>
int answer_tree_or_disk(int dirfd, const char* path, Tree tree, Disk disk) {
    std::string rewritten;
    const TreeLookup found = locate(dirfd, path, rewritten);
    if (in_tree(found)) return tree(found);
    if (disk() == 0) return 0;
    const TreeLookup linked = locate_after_failure(dirfd, path);
    return in_tree(linked) ? tree(linked) : -1;
}

}  // namespace mx

using namespace mx;

extern "C" {

// The mode argument of the open calls, there only when the flags may create a file.
#define MX_MODE_ARGUMENT(flags, mode)      \
    mode_t mode = 0;                       \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
        va_list arguments;                 \
        va_start(arguments, flags);        \
        mode = va_arg(arguments, mode_t);  \
        va_end(arguments);                 \
    }

int open(const char* path, int flags, ...) {
    MX_MODE_ARGUMENT(flags, mode);
    return open_at(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    MX_MODE_ARGUMENT(flags, mode);
    return open_at(dirfd, path, flags, mode);
}

// The 64-bit names are the same calls, off_t being 64 bits wide here.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

#undef MX_MODE_ARGUMENT

// What modules built with fortified headers call for open() with two arguments.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }

FILE* fopen(const char* path, const char* mode) {
    std::string rewritten;
    TreeLookup found = locate(AT_FDCWD, path, rewritten);
    FILE* disk = nullptr;
    if (!in_tree(found)) {
        disk = with_descriptors([&] { return system_calls().fopen(path, mode); });
        if (disk != nullptr) return disk;
        found = locate_after_failure(AT_FDCWD, path);
        if (!in_tree(found)) return nullptr;
    }
    const bool writing = std::strpbrk(mode, "wa+") != nullptr;
    const bool close_on_exec = std::strchr(mode, 'e') != nullptr;
    const int fd =
        open_found(found, (writing ? O_WRONLY : O_RDONLY) | (close_on_exec ? O_CLOEXEC : 0));
    if (fd < 0) return nullptr;
    return stream_over(fd, mode, fdopen, close);
}

FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

int stat(const char* path, struct stat* out) {
    return answer_tree_or_disk(
        AT_FDCWD, path, [out](const TreeLookup& found) { return stat_found(found, out); },
        [&] { return system_calls().stat(path, out); });
}

// The tree has no links: lstat answers as stat does.
int lstat(const char* path, struct stat* out) {
    return answer_tree_or_disk(
        AT_FDCWD, path, [out](const TreeLookup& found) { return stat_found(found, out); },
        [&] { return system_calls().lstat(path, out); });
}

int fstat(int fd, struct stat* out) {
    const int result = system_calls().fstat(fd, out);
    if (result != 0 || !serving.load(std::memory_order_acquire)) return result;
    OpenNode node;
    if (node_of_stat(*out, node, fd)) fill_stat(node.relative, node.file, node.directory, out);
    return result;
}

int fstatat(int dirfd, const char* path, struct stat* out, int flags) {
    if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH)) {
        if (dirfd == AT_FDCWD) return stat(".", out);
        return fstat(dirfd, out);
    }
    return answer_tree_or_disk(
        dirfd, path, [out](const TreeLookup& found) { return stat_found(found, out); },
        [&] { return system_calls().fstatat(dirfd, path, out, flags); });
}

static_assert(sizeof(struct stat) == sizeof(struct stat64));
int stat64(const char* path, struct stat64* out) {
    return stat(path, reinterpret_cast<struct stat*>(out));
}
int lstat64(const char* path, struct stat64* out) {
    return lstat(path, reinterpret_cast<struct stat*>(out));
}
int fstat64(int fd, struct stat64* out) { return fstat(fd, reinterpret_cast<struct stat*>(out)); }
int fstatat64(int dirfd, const char* path, struct stat64* out, int flags) {
    return fstatat(dirfd, path, reinterpret_cast<struct stat*>(out), flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
    if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH)) {
        OpenNode node;
        if (serving.load(std::memory_order_acquire) && node_of_descriptor(dirfd, node)) {
            fill_statx(node.relative, node.file, node.directory, out);
            return 0;
        }
    } else {
        std::string rewritten;
        const TreeLookup found = locate(dirfd, path, rewritten);
        if (found.where == TreeLookup::Where::error) return fail(found.error);
        if (in_tree(found)) {
            fill_statx(found.relative, found.file, found.where == TreeLookup::Where::directory,
                       out);
            return 0;
        }
    }
    if (system_calls().statx == nullptr) return fail(ENOSYS);
    return system_calls().statx(dirfd, path, flags, mask, out);
}

int access(const char* path, int mode) {
    return answer_tree_or_disk(
        AT_FDCWD, path, [mode](const TreeLookup& found) { return access_found(found, mode); },
        [&] { return system_calls().access(path, mode); });
}

int eaccess(const char* path, int mode) {
    return answer_tree_or_disk(
        AT_FDCWD, path, [mode](const TreeLookup& found) { return access_found(found, mode); },
        [&] { return system_calls().eaccess(path, mode); });
}

int euidaccess(const char* path, int mode) { return eaccess(path, mode); }

int faccessat(int dirfd, const char* path, int mode, int flags) {
    std::string rewritten;
    const TreeLookup found = locate(dirfd, path, rewritten);
    if (in_tree(found)) return access_found(found, mode);
    if (system_calls().faccessat(dirfd, path, mode, flags) == 0) return 0;
    const TreeLookup linked = locate_after_failure(dirfd, path);
    return in_tree(linked) ? access_found(linked, mode) : -1;
}

DIR* opendir(const char* path) {
    std::string rewritten;
    TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (!in_tree(found)) {
        if (DIR* disk = with_descriptors([&] { return system_calls().opendir(path); })) return disk;
        found = locate_after_failure(AT_FDCWD, path);
        if (!in_tree(found)) return nullptr;
    }
    const TreeAnswer answer = tree_answer(found, TreeCall::opendir);
    if (answer.what == TreeAnswer::Do::refuse) {
        errno = answer.error;
        return nullptr;
    }
    return open_stream(found.relative, -1);
}

DIR* fdopendir(int fd) {
    OpenNode node;
    if (!serving.load(std::memory_order_acquire) || !node_of_descriptor(fd, node))
        return system_calls().fdopendir(fd);
    if (!node.directory) {
        errno = ENOTDIR;
        return nullptr;
    }
    // The stream reads the tree; the descriptor is only what it holds and closes.
    return open_stream(node.relative, fd);
}

struct dirent* readdir(DIR* dir) {
    if (TreeDirStream* stream = tree_stream(dir)) return read_stream(*stream);
    return system_calls().readdir(dir);
}

static_assert(sizeof(struct dirent) == sizeof(struct dirent64));
struct dirent64* readdir64(DIR* dir) {
    return reinterpret_cast<struct dirent64*>(readdir(dir));
}

int closedir(DIR* dir) {
    TreeDirStream* stream = tree_stream(dir);
    if (stream == nullptr) return system_calls().closedir(dir);
    {
        std::lock_guard guard(layer_lock);
        tables().streams.erase(dir);
    }
    if (stream->fd >= 0) close(stream->fd);
    delete stream;
    return 0;
}

void rewinddir(DIR* dir) {
    if (TreeDirStream* stream = tree_stream(dir)) {
        stream->position = 0;
        return;
    }
    system_calls().rewinddir(dir);
}

long telldir(DIR* dir) {
    if (TreeDirStream* stream = tree_stream(dir)) return static_cast<long>(stream->position);
    return system_calls().telldir(dir);
}

void seekdir(DIR* dir, long position) {
    if (TreeDirStream* stream = tree_stream(dir)) {
        if (position >= 0) stream->position = static_cast<size_t>(position);
        return;
    }
    system_calls().seekdir(dir, position);
}

int dirfd(DIR* dir) {
    TreeDirStream* stream = tree_stream(dir);
    if (stream == nullptr) return system_calls().dirfd(dir);
    return stream->fd;
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    std::string rewritten;
    const TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (found.where == TreeLookup::Where::error) return fail(found.error);
    if (in_tree(found)) return fail(EINVAL);  // the tree holds no symbolic links
    return system_calls().readlink(path, buffer, size);
}

ssize_t __readlink_chk(const char* path, char* buffer, size_t size, size_t) {
    return readlink(path, buffer, size);
}

char* realpath(const char* path, char* resolved) {
    std::string rewritten;
    TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (!in_tree(found)) {
        if (char* disk = system_calls().realpath(path, resolved)) return disk;
        found = locate_after_failure(AT_FDCWD, path);
        if (!in_tree(found)) return nullptr;
    }
    if (found.where == TreeLookup::Where::error) {
        errno = found.error;
        return nullptr;
    }
    const std::string full = tree_path(found.relative);
    if (resolved == nullptr) return strdup(full.c_str());
    // Lookup refuses paths of PATH_MAX bytes or more, and the resolved one is no longer.
    const size_t length = std::min(full.size(), size_t{PATH_MAX} - 1);
    memcpy(resolved, full.data(), length);
    resolved[length] = '\0';
    return resolved;
}

char* __realpath_chk(const char* path, char* resolved, size_t) { return realpath(path, resolved); }

char* canonicalize_file_name(const char* path) { return realpath(path, nullptr); }

// A module file of the tree loads from memory, its imports rewritten, as the launcher's own
// require loads one; the interpreter then finds and calls its Init_ function itself.
void* dlopen(const char* path, int flags) {
    std::string rewritten;
    const TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (!in_tree(found)) return system_calls().dlopen(path, flags);
    if (found.where != TreeLookup::Where::file) {
        pending_load_error =
            std::string(path) + ": " +
            std::strerror(found.where == TreeLookup::Where::directory ? EISDIR : found.error);
        load_error_pending = true;
        return nullptr;
    }
    std::string failure;
    void* handle = open_module_image(found.file.data, found.file.size, found.relative, failure);
    if (handle == nullptr) {
        pending_load_error = failure;
        load_error_pending = true;
    }
    return handle;
}

char* dlerror() {
    if (load_error_pending) {
        load_error_pending = false;
        system_calls().dlerror();  // the loader's own is stale now
        return pending_load_error.data();
    }
    return system_calls().dlerror();
}

int mkdir(const char* path, mode_t mode) { return changing_call(system_calls().mkdir, path, mode); }
int rmdir(const char* path) { return changing_call(system_calls().rmdir, path); }
int unlink(const char* path) { return changing_call(system_calls().unlink, path); }
int remove(const char* path) { return changing_call(system_calls().remove, path); }
int chmod(const char* path, mode_t mode) { return changing_call(system_calls().chmod, path, mode); }
int chown(const char* path, uid_t owner, gid_t group) {
    return changing_call(system_calls().chown, path, owner, group);
}
int lchown(const char* path, uid_t owner, gid_t group) {
    return changing_call(system_calls().lchown, path, owner, group);
}
int truncate(const char* path, off_t length) {
    return changing_call(system_calls().truncate, path, length);
}
int utimes(const char* path, const struct timeval* times) {
    return changing_call(system_calls().utimes, path, times);
}
int lutimes(const char* path, const struct timeval* times) {
    return changing_call(system_calls().lutimes, path, times);
}
int mkfifo(const char* path, mode_t mode) {
    return changing_call(system_calls().mkfifo, path, mode);
}
int rename(const char* from, const char* to) {
    return changing_call2(system_calls().rename, from, to);
}
int link(const char* from, const char* to) { return changing_call2(system_calls().link, from, to); }
// A link's target is only text: only where the link is made counts.
int symlink(const char* target, const char* path) {
    std::string rewritten;
    if (in_tree(locate(AT_FDCWD, path, rewritten))) return fail(EROFS);
    return system_calls().symlink(target, path);
}

int lchmod(const char* path, mode_t mode) { return changing_call(MX_LATE(lchmod), path, mode); }

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    std::string rewritten;
    const TreeLookup found = path ? locate(dirfd, path, rewritten) : TreeLookup{};
    if (in_tree(found)) return fail(tree_answer(found, TreeCall::change).error);
    return MX_LATE(fchmodat)(dirfd, path, mode, flags);
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
    if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH))
        return fchown(dirfd, owner, group);
    std::string rewritten;
    const TreeLookup found = path ? locate(dirfd, path, rewritten) : TreeLookup{};
    if (in_tree(found)) return fail(tree_answer(found, TreeCall::change).error);
    return MX_LATE(fchownat)(dirfd, path, owner, group, flags);
}

// An open tree node changes no more than its path does.
int fchmod(int fd, mode_t mode) {
    OpenNode node;
    if (serving.load(std::memory_order_acquire) && node_of_descriptor(fd, node))
        return fail(tree_answer(TreeLookup{}, TreeCall::change_descriptor).error);
    return MX_LATE(fchmod)(fd, mode);
}

int flock(int fd, int operation) {
    struct stat actual;
    OpenNode node;
    if (!serving.load(std::memory_order_acquire) || !any_nodes.load(std::memory_order_acquire) ||
        system_calls().fstat(fd, &actual) != 0 || !node_of_stat(actual, node, fd))
        return MX_LATE(flock)(fd, operation);
    return lock_node(fd, node.relative, operation);
}

int fchown(int fd, uid_t owner, gid_t group) {
    OpenNode node;
    if (serving.load(std::memory_order_acquire) && node_of_descriptor(fd, node))
        return fail(tree_answer(TreeLookup{}, TreeCall::change_descriptor).error);
    return MX_LATE(fchown)(fd, owner, group);
}

// A tree directory as the working directory: relative paths are then walked from it, and the
// kernel's working directory is one of the directory's removed stand-ins, so a program run
// from here finds an empty directory rather than the disk's last one.
static int enter_tree_directory(const std::string& relative, int stand_in) {
    const int fd =
        stand_in >= 0 ? stand_in : open_node(relative, TreeFile{}, true, true, false, true);
    if (fd >= 0) {
        MX_LATE(fchdir)(fd);
        if (stand_in < 0) close(fd);
    }
    std::lock_guard guard(directory_lock);
    tree_directory = relative;
    in_tree_directory.store(true, std::memory_order_release);
    return 0;
}

static void leave_tree_directory() {
    if (!in_tree_directory.load(std::memory_order_acquire)) return;
    std::lock_guard guard(directory_lock);
    in_tree_directory.store(false, std::memory_order_release);
    tree_directory.clear();
}

int chdir(const char* path) {
    std::string rewritten;
    TreeLookup found = locate(AT_FDCWD, path, rewritten);
    if (!in_tree(found)) {
        // A relative path from a tree directory that stays outside it went through the
        // tree: what the system gets is the normalised absolute path.
        if (MX_LATE(chdir)(path) == 0) {
            leave_tree_directory();
            return 0;
        }
        found = locate_after_failure(AT_FDCWD, path);
        if (!in_tree(found)) return -1;
    }
    if (found.where == TreeLookup::Where::error) return fail(found.error);
    if (found.where == TreeLookup::Where::file) return fail(ENOTDIR);
    return enter_tree_directory(found.relative, -1);
}

int fchdir(int fd) {
    OpenNode node;
    if (!serving.load(std::memory_order_acquire) || !node_of_descriptor(fd, node)) {
        const int result = MX_LATE(fchdir)(fd);
        if (result == 0) leave_tree_directory();
        return result;
    }
    if (!node.directory) return fail(ENOTDIR);
    return enter_tree_directory(node.relative, node.kernel_directory ? fd : -1);
}

char* getcwd(char* buffer, size_t size) {
    if (!in_tree_directory.load(std::memory_order_acquire)) return MX_LATE(getcwd)(buffer, size);
    std::string here;
    {
        std::lock_guard guard(directory_lock);
        here = tree_path(tree_directory);
    }
    if (buffer == nullptr) {
        if (size != 0 && size < here.size() + 1) {
            errno = ERANGE;
            return nullptr;
        }
        return strdup(here.c_str());
    }
    if (size < here.size() + 1) {
        errno = size == 0 ? EINVAL : ERANGE;
        return nullptr;
    }
    memcpy(buffer, here.c_str(), here.size() + 1);
    return buffer;
}

char* __getcwd_chk(char* buffer, size_t size, size_t) { return getcwd(buffer, size); }

char* get_current_dir_name() { return getcwd(nullptr, 0); }

// The calls that read a descriptor's bytes: a pending memory file is filled first up to what
// they ask. Any other descriptor costs one load while no file is pending.
ssize_t read(int fd, void* buffer, size_t count) {
    kernel_answers(fd);
    if (const int err = fill_at_position(fd, count)) return fail(err);
    return kernel_read(fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    if (count > size) buffer_overflow();
    return read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    kernel_answers(fd);
    if (const int err = fill_at(fd, &offset, count)) return fail(err);
    return kernel_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) __attribute__((alias("pread")));

ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t size) {
    if (count > size) buffer_overflow();
    return pread(fd, buffer, count, offset);
}

ssize_t __pread64_chk(int fd, void* buffer, size_t count, off_t offset, size_t size)
    __attribute__((alias("__pread_chk")));

static size_t vector_size(const struct iovec* vector, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += std::min(vector[i].iov_len, SIZE_MAX - total);
    return total;
}

ssize_t readv(int fd, const struct iovec* vector, int count) {
    static ssize_t (*system_readv)(int, const struct iovec*, int);
    kernel_answers(fd);
    if (may_be_pending(fd)) {
        if (const int err = fill_at_position(fd, vector_size(vector, count))) return fail(err);
    }
    return late_call(system_readv, "readv")(fd, vector, count);
}

ssize_t preadv(int fd, const struct iovec* vector, int count, off_t offset) {
    static ssize_t (*system_preadv)(int, const struct iovec*, int, off_t);
    kernel_answers(fd);
    if (may_be_pending(fd)) {
        if (const int err = fill_at(fd, &offset, vector_size(vector, count))) return fail(err);
    }
    return late_call(system_preadv, "preadv")(fd, vector, count, offset);
}

ssize_t preadv64(int fd, const struct iovec* vector, int count, off_t offset)
    __attribute__((alias("preadv")));

ssize_t preadv2(int fd, const struct iovec* vector, int count, off_t offset, int flags) {
    static ssize_t (*system_preadv2)(int, const struct iovec*, int, off_t, int);
    kernel_answers(fd);
    if (may_be_pending(fd)) {
        const int err = fill_at(fd, offset == -1 ? nullptr : &offset, vector_size(vector, count));
        if (err != 0) return fail(err);
    }
    return late_call(system_preadv2, "preadv2")(fd, vector, count, offset, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* vector, int count, off_t offset, int flags)
    __attribute__((alias("preadv2")));

// The unfilled part of a pending file is a hole to the kernel: where data and holes lie is
// asked of a whole file.
off_t lseek(int fd, off_t offset, int whence) {
    if ((whence == SEEK_DATA || whence == SEEK_HOLE) && may_be_pending(fd)) {
        if (const int err = fill_descriptor(fd, kWhole)) return fail(err);
    }
    return kernel_lseek(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) __attribute__((alias("lseek")));

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (!(flags & MAP_ANONYMOUS)) kernel_answers(fd);
    if (!(flags & MAP_ANONYMOUS) && may_be_pending(fd)) {
        if (const int err = fill_at(fd, &offset, length)) {
            errno = err;
            return MAP_FAILED;
        }
    }
    return reinterpret_cast<void*>(
        syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    kernel_answers(in);
    kernel_answers(out);
    if (const int err = fill_at(in, offset, count)) return fail(err);
    return syscall(SYS_sendfile, out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off_t* offset, size_t count) __attribute__((alias("sendfile")));

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                        unsigned int flags) {
    kernel_answers(in);
    kernel_answers(out);
    if (const int err = fill_at(in, in_offset, length)) return fail(err);
    return syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
}

ssize_t splice(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
               unsigned int flags) {
    kernel_answers(in);
    kernel_answers(out);
    if (const int err = fill_at(in, in_offset, length)) return fail(err);
    return syscall(SYS_splice, in, in_offset, out, out_offset, length, flags);
}

// The calls that make a descriptor another program may inherit, or read through the C
// library's own streams: a pending file is filled whole first. A close-on-exec copy is marked.
int dup(int fd) {
    if (const int err = fill_descriptor(fd, kWhole)) return fail(err);
    ready_descriptor(fd);
    return with_descriptors([fd] { return static_cast<int>(syscall(SYS_dup, fd)); });
}

int dup2(int fd, int target) {
    if (const int err = fill_descriptor(fd, kWhole)) return fail(err);
    if (fd != target) ready_descriptor(fd);
    const int result = kernel_dup2(fd, target);
    if (result >= 0 && result != fd) unmark_memory_directory(target);
    if (result >= 0 && result != fd) settle_after_close(target);
    return result;
}

int dup3(int fd, int target, int flags) {
    const bool pending = may_be_pending(fd);
    if (!(flags & O_CLOEXEC) && pending) {
        if (const int err = fill_descriptor(fd, kWhole)) return fail(err);
    }
    if (!(flags & O_CLOEXEC)) ready_descriptor(fd);
    const int result = static_cast<int>(syscall(SYS_dup3, fd, target, flags));
    if (result >= 0 && pending) mark_pending(result, true);
    if (result >= 0) copy_directory_mark(fd, result);
    if (result >= 0) settle_after_close(target);
    return result;
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const bool pending = may_be_pending(fd);
    const bool inheritable =
        command == F_DUPFD ||
        (command == F_SETFD && !(reinterpret_cast<intptr_t>(argument) & FD_CLOEXEC));
    if (pending && inheritable) {
        if (const int err = fill_descriptor(fd, kWhole)) return fail(err);
    }
    if (inheritable) ready_descriptor(fd);
    const bool duplicate = command == F_DUPFD || command == F_DUPFD_CLOEXEC;
    const int result = duplicate
                           ? with_descriptors([&] { return kernel_fcntl(fd, command, argument); })
                           : kernel_fcntl(fd, command, argument);
    if (result >= 0 && pending && command == F_DUPFD_CLOEXEC) mark_pending(result, true);
    if (result >= 0 && command == F_DUPFD_CLOEXEC) copy_directory_mark(fd, result);
    OpenNode node;
    if (command == F_GETFL && result >= 0 && (result & O_ACCMODE) == O_RDWR &&
        private_copies.load(std::memory_order_acquire) && node_of_descriptor(fd, node))
        return (result & ~O_ACCMODE) | O_RDONLY;
    return result;
}

int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

int close(int fd) {
    unmark_memory_directory(fd);  // first: once closed, the number may go to another thread
    const int result = kernel_close(fd);
    settle_after_close(fd);
    return result;
}

// Pipes count toward the same limit.
int pipe2(int fds[2], int flags) {
    return with_descriptors([&] { return static_cast<int>(syscall(SYS_pipe2, fds, flags)); });
}

int pipe(int fds[2]) { return pipe2(fds, 0); }

FILE* fdopen(int fd, const char* mode) {
    static FILE* (*system_fdopen)(int, const char*);
    if (const int err = fill_descriptor(fd, kWhole)) {
        errno = err;
        return nullptr;
    }
    return late_call(system_fdopen, "fdopen")(fd, mode);
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd, int target) {
    static int (*system_adddup2)(posix_spawn_file_actions_t*, int, int);
    if (const int err = fill_descriptor(fd, kWhole)) return err;
    ready_descriptor(fd);
    return late_call(system_adddup2, "posix_spawn_file_actions_adddup2")(actions, fd, target);
}

// A spawned program's working directory: the kernel must see a directory there.
int posix_spawn_file_actions_addfchdir_np(posix_spawn_file_actions_t* actions, int fd) {
    static int (*system_addfchdir)(posix_spawn_file_actions_t*, int);
    ready_descriptor(fd);
    return late_call(system_addfchdir, "posix_spawn_file_actions_addfchdir_np")(actions, fd);
}

int utimensat(int dirfd, const char* path, const struct timespec* times, int flags) {
    std::string rewritten;
    const TreeLookup found = path ? locate(dirfd, path, rewritten) : TreeLookup{};
    if (in_tree(found)) return fail(EROFS);
    return system_calls().utimensat(dirfd, path, times, flags);
}

}  // extern "C"
