// The archive tree below the interpreter, on Windows. The link wraps the interpreter's own file
// layer (its rb_w32_* calls over the C runtime, its loader dln_load, its check of a file to
// load, rb_file_load_ok, and rb_readlink) and the system calls that its directory globbing and
// path expansion make themselves (file attributes and FindFirstFileW): a path in the tree is
// answered here, any other path, descriptor or stream goes on to them untouched. The executable
// exports the wrapped rb_w32_* calls under their own names, so the modules it loads bind to
// them as they bind to the rest of the interpreter's API.
//
// A tree file opens as a real descriptor: Windows has no anonymous memory file that the C
// runtime can read, so it is a temporary file holding the entry's bytes, opened read-only, that
// the system deletes when its last handle closes (at the latest when the process ends). The
// name is gone from the folder before the descriptor is handed out.
// The interpreter's headers bring the system's, in the order they need.
#include <ruby.h>
#include <ruby/encoding.h>
#include <ruby/io.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mx_dynload.h"
#include "mx_file_calls_win.h"
#include "mx_loadnames.h"
#include "mx_memfile.h"
#include "mx_module.h"
#include "mx_tree_files.h"
#include "mx_tree_import_win.h"
#include "mx_tree_lookup.h"
#include "mx_tree_policy.h"
#include "mx_tree_state.h"
#include "mx_tree_stream.h"
#include "mx_wide_path_win.h"
#include "mx_windows_paths.h"

// What the interpreter's directory calls hand out (its win32/dir.h, which it does not install).
struct RubyDirEntry {
    long d_namlen;
    ino_t d_ino;
    char* d_name;
    char* d_altname;
    short d_altlen;
    uint8_t d_type;
};
static_assert(offsetof(RubyDirEntry, d_name) == 8 && offsetof(RubyDirEntry, d_type) == 26 &&
              sizeof(RubyDirEntry) == 32);
// What the interpreter's DIR begins with: its globbing reads the count of names before the
// first one.
struct RubyDirHeader {
    wchar_t* start;
    wchar_t* curr;
    long size;
    long nfiles;
    long loc;
    RubyDirEntry dirstr;
    char* bits;
};
static_assert(offsetof(RubyDirHeader, nfiles) == 20 && sizeof(RubyDirHeader) == 72);
constexpr uint8_t kDirEntryDirectory = S_IFDIR >> 12;
constexpr uint8_t kDirEntryFile = S_IFREG >> 12;

// The calls as the interpreter defines them, reached past the wrapping.
extern "C" {
int __real_rb_w32_uopen(const char* path, int flags, ...);
int __real_rb_w32_ustati128(const char* path, struct stati128* out);
int __real_rb_w32_ulstati128(const char* path, struct stati128* out);
int __real_rb_w32_fstati128(int fd, struct stati128* out);
int __real_rb_w32_uaccess(const char* path, int mode);
void* __real_rb_w32_uopendir(const char* path);
RubyDirEntry* __real_rb_w32_readdir(void* dir, rb_encoding* encoding);
long __real_rb_w32_telldir(void* dir);
void __real_rb_w32_seekdir(void* dir, long position);
void __real_rb_w32_rewinddir(void* dir);
void __real_rb_w32_closedir(void* dir);
int __real_rb_file_load_ok(const char* path);
VALUE __real_rb_readlink(VALUE path, rb_encoding* encoding);
VALUE __real_rb_w32_file_identical_p(VALUE a, VALUE b);
void* __real_dln_load(const char* path);
int __real_rb_w32_uunlink(const char* path);
int __real_rb_w32_urmdir(const char* path);
int __real_rb_w32_umkdir(const char* path, int mode);
int __real_rb_w32_uchmod(const char* path, int mode);
int __real_rb_w32_uchown(const char* path, int owner, int group);
int __real_rb_w32_ulchown(const char* path, int owner, int group);
int __real_rb_w32_utruncate(const char* path, __int64 length);
int __real_rb_w32_uutimes(const char* path, const struct timeval* times);
int __real_rb_w32_uutimensat(int dirfd, const char* path, const struct timespec* times, int flags);
int __real_rb_w32_urename(const char* from, const char* to);
int __real_rb_w32_ulink(const char* from, const char* to);
int __real_rb_w32_usymlink(const char* target, const char* path);

extern decltype(&GetFileAttributesW) __real___imp_GetFileAttributesW;
extern decltype(&GetFileAttributesExW) __real___imp_GetFileAttributesExW;
extern decltype(&FindFirstFileW) __real___imp_FindFirstFileW;
extern decltype(&FindNextFileW) __real___imp_FindNextFileW;
extern decltype(&FindClose) __real___imp_FindClose;
}

namespace mx {

namespace {

// Set while the tree may be served: from the archive's indexing to the clean-up at exit.
volatile LONG serving = 0;

bool is_serving() { return InterlockedCompareExchange(&serving, 0, 0) != 0; }

// The interpreter calls the file layer without its lock held (opening, above all), so the
// tables below have one of their own.
SRWLOCK tables_lock = SRWLOCK_INIT;

struct TablesGuard {
    TablesGuard() { AcquireSRWLockExclusive(&tables_lock); }
    ~TablesGuard() { ReleaseSRWLockExclusive(&tables_lock); }
    TablesGuard(const TablesGuard&) = delete;
    TablesGuard& operator=(const TablesGuard&) = delete;
};

// The drive number every node of the tree reports: beyond the 26 that drives have, so no disk
// file is taken for one of the tree's.
constexpr _dev_t kTreeDevice = 0xfe;

// A descriptor handed out for a tree file, known by its handle and the temporary file's own
// identity, so a number closed and reused for another file is not taken for it.
struct OpenNode {
    HANDLE handle;
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
    std::string relative;
    TreeFile file;
};

std::unordered_map<int, OpenNode>& open_nodes() {
    static auto* nodes = new std::unordered_map<int, OpenNode>;
    return *nodes;
}

// A directory stream over a tree directory: its names, "." and ".." first, in the encoding the
// caller reads them in.
struct TreeDirStream {
    RubyDirHeader header{};  // first, where the interpreter looks for it
    std::vector<TreeListingEntry> listing;
    size_t position = 0;
    std::string shown;  // the name last read, in the caller's encoding
    RubyDirEntry entry{};
};

std::unordered_set<const void*>& streams() {
    static auto* set = new std::unordered_set<const void*>;
    return *set;
}

TreeDirStream* tree_stream(void* dir) {
    TablesGuard guard;
    return streams().count(dir) != 0 ? static_cast<TreeDirStream*>(dir) : nullptr;
}

// A search of the system's kind (FindFirstFileW) over a tree directory's names.
struct TreeSearch {
    std::vector<TreeListingEntry> found;  // what matched the pattern, or the one node named
    size_t position = 0;
};

std::unordered_set<const void*>& searches() {
    static auto* set = new std::unordered_set<const void*>;
    return *set;
}

int fail(int error) {
    errno = error;
    return -1;
}

// The Windows error the system gives where the C library's would be `error`.
DWORD windows_error(int error) {
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_DIRECTORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_PATH_NOT_FOUND;
    }
}

// Where `path` lands: Windows' own forms of a tree path (a drive in front, as File.expand_path
// puts it, backslashes, the long-path prefix) are the tree's. A relative path, or one relative
// to a drive's working directory, is never in the tree.
TreeLookup locate(const char* path) {
    TreeLookup found;
    if (path == nullptr || !is_serving()) return found;
    const std::string_view text(path);
    if (!may_be_tree_path(text)) return found;
    const std::optional<std::string> slashed = rooted_windows_path(text);
    if (!slashed) return found;
    found = lookup_tree_path(tree_state().tree, *slashed);
    // A path that leaves the tree again goes to the system as given: it takes ".." lexically.
    found.system_path.clear();
    return found;
}

TreeLookup locate_wide(const wchar_t* path) {
    if (path == nullptr || !is_serving() || std::wcsstr(path, L"__moxel__") == nullptr)
        return TreeLookup{};
    return locate(utf8_of(path).c_str());
}

bool in_tree(const TreeLookup& found) { return found.where != TreeLookup::Where::outside; }

bool is_directory(const TreeLookup& found) { return found.where == TreeLookup::Where::directory; }

void fill_stat(const std::string& relative, const TreeFile& file, bool directory,
               struct stati128* out) {
    const TreeNodeFacts facts = served_node_facts(relative, file, directory);
    std::memset(out, 0, sizeof *out);
    out->st_dev = out->st_rdev = kTreeDevice;
    out->st_ino = facts.inode;
    out->st_mode = static_cast<unsigned short>(facts.mode);
    out->st_nlink = 1;
    out->st_size = static_cast<__int64>(facts.size);
    out->st_atime = out->st_mtime = out->st_ctime = facts.time;
}

FILETIME file_time(uint32_t unix_time) {
    // 100-nanosecond steps since 1601.
    const uint64_t ticks = (uint64_t{unix_time} + 11644473600ull) * 10000000ull;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

DWORD attributes_of(bool directory) {
    return FILE_ATTRIBUTE_READONLY | (directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
}

void fill_attribute_data(const std::string& relative, const TreeFile& file, bool directory,
                         WIN32_FILE_ATTRIBUTE_DATA* out) {
    const TreeNodeFacts facts = served_node_facts(relative, file, directory);
    std::memset(out, 0, sizeof *out);
    out->dwFileAttributes = attributes_of(directory);
    out->ftCreationTime = out->ftLastAccessTime = out->ftLastWriteTime = file_time(facts.time);
    out->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(facts.size);
}

std::string last_component(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? (relative.empty() ? std::string("__moxel__") : relative)
                                      : relative.substr(slash + 1);
}

void fill_find_data(const TreeListingEntry& node, WIN32_FIND_DATAW* out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    fill_attribute_data(node.relative, node.file, node.directory, &data);
    std::memset(out, 0, sizeof *out);
    out->dwFileAttributes = data.dwFileAttributes;
    out->ftCreationTime = data.ftCreationTime;
    out->ftLastAccessTime = data.ftLastAccessTime;
    out->ftLastWriteTime = data.ftLastWriteTime;
    out->nFileSizeHigh = data.nFileSizeHigh;
    out->nFileSizeLow = data.nFileSizeLow;
    const std::wstring name = wide_of(node.name);
    const size_t length = std::min(name.size(), std::size(out->cFileName) - 1);
    std::wmemcpy(out->cFileName, name.data(), length);
    out->cFileName[length] = L'\0';
}

// The node a search names without a pattern, as a listing would give it.
TreeListingEntry named_node(const TreeLookup& found) {
    return {last_component(found.relative), found.relative, is_directory(found), found.file};
}

// A search over a tree directory's listing, "." and ".." included, as the system searches one:
// what matches the pattern's last component.
TreeSearch* search_directory(const std::string& relative, std::string_view pattern) {
    auto* search = new TreeSearch;
    for (TreeListingEntry& entry : tree_listing(tree_state().tree, relative)) {
        if (search_pattern_matches(pattern, entry.name)) search->found.push_back(std::move(entry));
    }
    return search;
}

// Opens a tree file: its bytes in a temporary file that is deleted when the handle closes.
// Gives the descriptor, or -1 with errno.
int open_node(const std::string& relative, const TreeFile& entry, int flags) {
    auto* file = new ModuleFile;
    const int error = make_module_file(entry.data, entry.size, *file);
    if (error != 0) {
        delete file;
        return fail(error);
    }
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, (flags & O_NOINHERIT) ? FALSE : TRUE};
    HANDLE handle =
        windows_file_calls().CreateFileW(wide_path(file->load_path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &security, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD open_error = GetLastError();
    // From here the reading handle alone holds the file, which goes when it closes.
    discard_module_file(*file);
    delete file;
    if (handle == INVALID_HANDLE_VALUE)
        return fail(open_error == ERROR_ACCESS_DENIED ? EACCES : EIO);
    BY_HANDLE_FILE_INFORMATION identity{};
    GetFileInformationByHandle(handle, &identity);
    // The C runtime's own descriptor for the handle, as the interpreter makes one for a file:
    // in text mode where the caller asked for it.
    const bool text = (flags & O_TEXT) || !(flags & O_BINARY);
    const int fd = _open_osfhandle(
        reinterpret_cast<intptr_t>(handle),
        _O_RDONLY | (text ? _O_TEXT : _O_BINARY) | ((flags & O_NOINHERIT) ? _O_NOINHERIT : 0));
    if (fd < 0) {
        const int err = errno;
        CloseHandle(handle);
        return fail(err != 0 ? err : EMFILE);
    }
    TablesGuard guard;
    open_nodes()[fd] = OpenNode{handle,
                                identity.dwVolumeSerialNumber,
                                identity.nFileIndexHigh,
                                identity.nFileIndexLow,
                                relative,
                                entry};
    return fd;
}

// The tree node a descriptor stands for; false when it is none of the tree's.
bool node_of_descriptor(int fd, OpenNode& node) {
    {
        TablesGuard guard;
        auto found = open_nodes().find(fd);
        if (found == open_nodes().end()) return false;
        node = found->second;
    }
    if (reinterpret_cast<HANDLE>(_get_osfhandle(fd)) != node.handle) return false;
    BY_HANDLE_FILE_INFORMATION identity{};
    if (!GetFileInformationByHandle(node.handle, &identity)) return false;
    return identity.dwVolumeSerialNumber == node.volume &&
           identity.nFileIndexHigh == node.index_high && identity.nFileIndexLow == node.index_low;
}

int open_found(const TreeLookup& found, int flags) {
    TreeIntent intent;
    intent.write = (flags & (O_WRONLY | O_RDWR)) != 0;
    intent.create = (flags & O_CREAT) != 0;
    intent.exclusive = (flags & O_EXCL) != 0;
    intent.truncate = (flags & O_TRUNC) != 0;
    intent.append = (flags & O_APPEND) != 0;
    const TreeAnswer answer = tree_answer(found, TreeCall::open, intent, TreeSystem::windows);
    if (answer.what == TreeAnswer::Do::open_file)
        return open_node(found.relative, found.file, flags);
    return fail(answer.error != 0 ? answer.error : ENOENT);
}

int stat_found(const TreeLookup& found, struct stati128* out) {
    if (found.where == TreeLookup::Where::error) return fail(found.error);
    fill_stat(found.relative, found.file, is_directory(found), out);
    return 0;
}

void* open_stream(const std::string& relative) {
    auto* stream = new TreeDirStream;
    stream->listing = tree_listing(tree_state().tree, relative);
    stream->header.nfiles = static_cast<long>(stream->listing.size());
    TablesGuard guard;
    streams().insert(stream);
    return stream;
}

// The next name of a tree directory stream in the caller's encoding (the tree's names are
// UTF-8, as the interpreter's own reading gives them to a UTF-8 caller).
RubyDirEntry* read_stream(TreeDirStream& stream, rb_encoding* encoding) {
    if (stream.position >= stream.listing.size()) return nullptr;
    const TreeListingEntry& listed = stream.listing[stream.position++];
    stream.shown = listed.name;
    if (encoding != nullptr && encoding != rb_utf8_encoding() &&
        encoding != rb_usascii_encoding() && encoding != rb_ascii8bit_encoding()) {
        VALUE converted = rb_str_conv_enc(
            rb_utf8_str_new(listed.name.data(), static_cast<long>(listed.name.size())),
            rb_utf8_encoding(), encoding);
        stream.shown.assign(RSTRING_PTR(converted), static_cast<size_t>(RSTRING_LEN(converted)));
    }
    RubyDirEntry& entry = stream.entry;
    entry = RubyDirEntry{};
    entry.d_namlen = static_cast<long>(stream.shown.size());
    entry.d_ino =
        static_cast<ino_t>(served_node_facts(listed.relative, listed.file, listed.directory).inode);
    entry.d_name = stream.shown.data();
    entry.d_type = listed.directory ? kDirEntryDirectory : kDirEntryFile;
    return &entry;
}

// The calls that change the file system: a tree path is on a read-only file system.
template <typename Call, typename... Args>
int changing_call(Call call, const char* path, Args... args) {
    const TreeLookup found = locate(path);
    if (in_tree(found)) return fail(tree_answer(found, TreeCall::change).error);
    return call(path, args...);
}

template <typename Call>
int changing_call2(Call call, const char* from, const char* to) {
    if (in_tree(locate(from)) || in_tree(locate(to))) return fail(EROFS);
    return call(from, to);
}

// The tree node a File.identical? argument names: a path, or a File opened on a tree file;
// false when it names nothing of the tree.
bool tree_argument(VALUE argument, TreeLookup& found) {
    if (RB_TYPE_P(argument, T_FILE)) {
        rb_io_t* io = RFILE(argument)->fptr;
        OpenNode node;
        if (io == nullptr || io->fd < 0 || !node_of_descriptor(io->fd, node)) return false;
        found.where = TreeLookup::Where::file;
        found.relative = node.relative;
        return true;
    }
    if (!RB_TYPE_P(argument, T_STRING) ||
        std::memchr(RSTRING_PTR(argument), '\0', static_cast<size_t>(RSTRING_LEN(argument))) !=
            nullptr)
        return false;
    found = locate(RSTRING_PTR(argument));
    return in_tree(found);
}

enum class Identity { outside, same, different };

// Whether two File.identical? arguments (paths or Files) are one node of the tree; outside when
// neither is in the tree, so the system compares them.
Identity identical_in_tree(VALUE a, VALUE b) {
    TreeLookup first, second;
    const bool first_in = tree_argument(a, first);
    const bool second_in = tree_argument(b, second);
    if (!first_in && !second_in) return Identity::outside;
    if (!first_in || !second_in || first.where == TreeLookup::Where::error ||
        second.where == TreeLookup::Where::error)
        return Identity::different;
    return first.where == second.where && first.relative == second.relative ? Identity::same
                                                                            : Identity::different;
}

// The errno that reading a link at a tree path gives (the tree holds no links), 0 for a path
// outside the tree.
int link_error(VALUE path) {
    if (std::memchr(RSTRING_PTR(path), '\0', static_cast<size_t>(RSTRING_LEN(path))) != nullptr)
        return 0;
    const TreeLookup found = locate(RSTRING_PTR(path));
    if (found.where == TreeLookup::Where::error) return found.error;
    return in_tree(found) ? EINVAL : 0;
}

// A Windows error as the interpreter's loader words one: its number, then the system's text
// on one line.
std::string system_error_text(DWORD error) {
    std::string words = system_message(error);
    for (char& c : words) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return std::to_string(error) + ": " + words;
}

// Loads a module of the tree for the interpreter's loader: false when `path` is outside the
// tree; else the handle and Init_ function, or the failure's text in `failure` ("" on success).
// Nothing it makes outlives it, so the caller may raise.
bool open_tree_module(const char* path, void*& handle, void (*&init)(), char* failure,
                      size_t failure_size) {
    failure[0] = '\0';
    const TreeLookup found = locate(path);
    if (!in_tree(found)) return false;
    std::string text;
    if (found.where != TreeLookup::Where::file) {
        text = std::string(strerror(is_directory(found) ? EISDIR : found.error)) + " - " + path;
    } else {
        std::string reason;
        handle = open_module_image(found.file.data, found.file.size, found.relative, reason);
        if (handle == nullptr) {
            text = reason + " - " + path;
        } else {
            const std::string name = init_function_name(found.relative);
            init = reinterpret_cast<void (*)()>(dyn_symbol(handle, name.c_str()));
            // Worded as the interpreter's loader words it: the system's error, the function,
            // the file.
            if (init == nullptr)
                text = system_error_text(ERROR_PROC_NOT_FOUND) + " - " + name + "\n" + path;
        }
    }
    const size_t length = std::min(text.size(), failure_size - 1);
    std::memcpy(failure, text.data(), length);
    failure[length] = '\0';
    return true;
}

// The C runtime's calls of a module the launcher maps: its imports of them bind here, so a C
// extension's own fopen, open and directory listing see the tree as the interpreter does.

// An open of a tree path, or else of the disk's by `disk_open` with the call's mode.
int open_tree_or(int (*disk_open)(const char*, int, ...), const char* path, int flags,
                 va_list arguments) {
    const int mode = va_arg(arguments, int);
    const TreeLookup found = locate(path);
    if (in_tree(found)) return open_found(found, flags);
    return disk_open(path, flags, mode);
}

// The body of an open call (path, flags, then the mode): open_tree_or with the call's mode.
#define MX_OPEN_TREE_OR(disk_open)                                  \
    va_list arguments;                                              \
    va_start(arguments, flags);                                     \
    const int fd = open_tree_or(disk_open, path, flags, arguments); \
    va_end(arguments);                                              \
    return fd

int crt_open(const char* path, int flags, ...) { MX_OPEN_TREE_OR(_open); }

FILE* crt_fopen(const char* path, const char* mode) {
    const TreeLookup found = locate(path);
    if (!in_tree(found)) return fopen(path, mode);
    const bool writing = std::strpbrk(mode, "wa+") != nullptr;
    const int fd = open_found(found, (writing ? O_WRONLY : O_RDONLY) |
                                         (std::strchr(mode, 'b') ? O_BINARY : O_TEXT) |
                                         (std::strchr(mode, 'N') ? O_NOINHERIT : 0));
    if (fd < 0) return nullptr;
    return stream_over(fd, mode, _fdopen, _close);
}

void fill_find_data(const TreeListingEntry& node, struct __finddata64_t* out) {
    const TreeNodeFacts facts = served_node_facts(node.relative, node.file, node.directory);
    std::memset(out, 0, sizeof *out);
    out->attrib = _A_RDONLY | (node.directory ? _A_SUBDIR : 0);
    out->time_create = out->time_access = out->time_write = facts.time;
    out->size = static_cast<__int64>(facts.size);
    const size_t length = std::min(node.name.size(), sizeof out->name - 1);
    std::memcpy(out->name, node.name.data(), length);
}

// Gives a search's next node in `out`; false when it has none left.
template <typename FindData>
bool next_found(TreeSearch& search, FindData* out) {
    if (search.position >= search.found.size()) return false;
    fill_find_data(search.found[search.position++], out);
    return true;
}

TreeSearch* crt_search(intptr_t handle) {
    TablesGuard guard;
    auto* search = reinterpret_cast<TreeSearch*>(handle);
    return searches().count(search) != 0 ? search : nullptr;
}

intptr_t crt_findfirst64(const char* pattern, struct __finddata64_t* out) {
    if (pattern == nullptr || !may_be_tree_path(pattern)) return _findfirst64(pattern, out);
    const std::string_view text(pattern);
    const size_t separator = text.find_last_of("\\/");
    if (separator == std::string_view::npos) return _findfirst64(pattern, out);
    const std::string directory(text.substr(0, separator));
    const TreeLookup found = locate(directory.c_str());
    if (!in_tree(found)) return _findfirst64(pattern, out);
    if (found.where != TreeLookup::Where::directory) {
        errno = found.where == TreeLookup::Where::file ? ENOTDIR : found.error;
        return -1;
    }
    TreeSearch* search = search_directory(found.relative, text.substr(separator + 1));
    if (!next_found(*search, out)) {
        delete search;
        errno = ENOENT;
        return -1;
    }
    TablesGuard guard;
    searches().insert(search);
    return reinterpret_cast<intptr_t>(search);
}

int crt_findnext64(intptr_t handle, struct __finddata64_t* out) {
    TreeSearch* search = crt_search(handle);
    if (search == nullptr) return _findnext64(handle, out);
    if (next_found(*search, out)) return 0;
    errno = ENOENT;
    return -1;
}

int crt_findclose(intptr_t handle) {
    TreeSearch* search = crt_search(handle);
    if (search == nullptr) return _findclose(handle);
    {
        TablesGuard guard;
        searches().erase(search);
    }
    delete search;
    return 0;
}

// GetFileAttributes' answer for a path of the tree.
DWORD attributes_found(const TreeLookup& found) {
    if (found.where == TreeLookup::Where::error) {
        SetLastError(windows_error(found.error));
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(is_directory(found));
}

DWORD WINAPI tree_GetFileAttributesA(LPCSTR path) {
    const TreeLookup found = locate(path);
    return in_tree(found) ? attributes_found(found) : GetFileAttributesA(path);
}

}  // namespace

void serve_tree(bool on) { InterlockedExchange(&serving, on ? 1 : 0); }

bool readable_tree_file(const char* path, TreeFile& file) {
    const TreeLookup found = locate(path);
    if (found.where != TreeLookup::Where::file ||
        tree_answer(found, TreeCall::open, TreeIntent{}, TreeSystem::windows).what !=
            TreeAnswer::Do::open_file)
        return false;
    file = found.file;
    return true;
}

}  // namespace mx

using namespace mx;

extern "C" {

int __wrap_rb_w32_uopen(const char* path, int flags, ...) { MX_OPEN_TREE_OR(__real_rb_w32_uopen); }

int __wrap_rb_w32_ustati128(const char* path, struct stati128* out) {
    const TreeLookup found = locate(path);
    if (in_tree(found)) return stat_found(found, out);
    return __real_rb_w32_ustati128(path, out);
}

// The tree has no links: lstat answers as stat does.
int __wrap_rb_w32_ulstati128(const char* path, struct stati128* out) {
    const TreeLookup found = locate(path);
    if (in_tree(found)) return stat_found(found, out);
    return __real_rb_w32_ulstati128(path, out);
}

int __wrap_rb_w32_fstati128(int fd, struct stati128* out) {
    const int result = __real_rb_w32_fstati128(fd, out);
    if (result != 0 || !is_serving()) return result;
    OpenNode node;
    if (node_of_descriptor(fd, node)) fill_stat(node.relative, node.file, false, out);
    return result;
}

int __wrap_rb_w32_uaccess(const char* path, int mode) {
    const TreeLookup found = locate(path);
    if (!in_tree(found)) return __real_rb_w32_uaccess(path, mode);
    TreeIntent intent;
    intent.write = (mode & 2) != 0;    // W_OK
    intent.execute = (mode & 1) != 0;  // X_OK
    const TreeAnswer answer = tree_answer(found, TreeCall::access, intent, TreeSystem::windows);
    return answer.what == TreeAnswer::Do::refuse ? fail(answer.error) : 0;
}

void* __wrap_rb_w32_uopendir(const char* path) {
    const TreeLookup found = locate(path);
    switch (found.where) {
        case TreeLookup::Where::outside:
            return __real_rb_w32_uopendir(path);
        case TreeLookup::Where::error:
            errno = found.error;
            return nullptr;
        case TreeLookup::Where::file:
            errno = ENOTDIR;
            return nullptr;
        case TreeLookup::Where::directory:
            break;
    }
    return open_stream(found.relative);
}

RubyDirEntry* __wrap_rb_w32_readdir(void* dir, rb_encoding* encoding) {
    if (TreeDirStream* stream = tree_stream(dir)) return read_stream(*stream, encoding);
    return __real_rb_w32_readdir(dir, encoding);
}

long __wrap_rb_w32_telldir(void* dir) {
    if (TreeDirStream* stream = tree_stream(dir)) return static_cast<long>(stream->position);
    return __real_rb_w32_telldir(dir);
}

void __wrap_rb_w32_seekdir(void* dir, long position) {
    if (TreeDirStream* stream = tree_stream(dir)) {
        if (position >= 0) stream->position = static_cast<size_t>(position);
        return;
    }
    __real_rb_w32_seekdir(dir, position);
}

void __wrap_rb_w32_rewinddir(void* dir) {
    if (TreeDirStream* stream = tree_stream(dir)) {
        stream->position = 0;
        return;
    }
    __real_rb_w32_rewinddir(dir);
}

void __wrap_rb_w32_closedir(void* dir) {
    TreeDirStream* stream = tree_stream(dir);
    if (stream == nullptr) return __real_rb_w32_closedir(dir);
    {
        TablesGuard guard;
        streams().erase(dir);
    }
    delete stream;
}

// The interpreter's test of a file it is about to load: a tree file is loadable.
int __wrap_rb_file_load_ok(const char* path) {
    const TreeLookup found = locate(path);
    if (in_tree(found)) return found.where == TreeLookup::Where::file ? 1 : 0;
    return __real_rb_file_load_ok(path);
}

VALUE __wrap_rb_readlink(VALUE path, rb_encoding* encoding) {
    const int error = RB_TYPE_P(path, T_STRING) ? link_error(path) : 0;
    if (error != 0) rb_syserr_fail_str(error, path);
    return __real_rb_readlink(path, encoding);
}

VALUE __wrap_rb_w32_file_identical_p(VALUE a, VALUE b) {
    // Paths first: to_path may raise, and nothing here may be left to unwind.
    const VALUE first = RB_TYPE_P(a, T_FILE) ? a : rb_get_path(a);
    const VALUE second = RB_TYPE_P(b, T_FILE) ? b : rb_get_path(b);
    switch (identical_in_tree(first, second)) {
        case Identity::outside:
            return __real_rb_w32_file_identical_p(a, b);
        case Identity::same:
            return Qtrue;
        case Identity::different:
            break;
    }
    return Qfalse;
}

// A module file of the tree loads from memory, its imports rewritten, as the launcher's own
// require loads one; then its Init_ function runs, as the interpreter's loader would run it.
void* __wrap_dln_load(const char* path) {
    char failure[1024];
    void* handle = nullptr;
    void (*init)() = nullptr;
    if (!open_tree_module(path, handle, init, failure, sizeof failure))
        return __real_dln_load(path);
    if (failure[0] != '\0') {
        // The texts and the tree's paths are UTF-8, whatever the code page.
        VALUE error = rb_exc_new_str(rb_eLoadError, rb_utf8_str_new_cstr(failure));
        rb_ivar_set(error, rb_intern("@path"), rb_utf8_str_new_cstr(path));
        rb_exc_raise(error);
    }
    init();
    return handle;
}

int __wrap_rb_w32_uunlink(const char* path) { return changing_call(__real_rb_w32_uunlink, path); }
int __wrap_rb_w32_urmdir(const char* path) { return changing_call(__real_rb_w32_urmdir, path); }
int __wrap_rb_w32_umkdir(const char* path, int mode) {
    return changing_call(__real_rb_w32_umkdir, path, mode);
}
int __wrap_rb_w32_uchmod(const char* path, int mode) {
    return changing_call(__real_rb_w32_uchmod, path, mode);
}
int __wrap_rb_w32_uchown(const char* path, int owner, int group) {
    return changing_call(__real_rb_w32_uchown, path, owner, group);
}
int __wrap_rb_w32_ulchown(const char* path, int owner, int group) {
    return changing_call(__real_rb_w32_ulchown, path, owner, group);
}
int __wrap_rb_w32_utruncate(const char* path, __int64 length) {
    return changing_call(__real_rb_w32_utruncate, path, length);
}
int __wrap_rb_w32_uutimes(const char* path, const struct timeval* times) {
    return changing_call(__real_rb_w32_uutimes, path, times);
}
int __wrap_rb_w32_uutimensat(int dirfd, const char* path, const struct timespec* times, int flags) {
    if (in_tree(locate(path))) return fail(EROFS);
    return __real_rb_w32_uutimensat(dirfd, path, times, flags);
}
int __wrap_rb_w32_urename(const char* from, const char* to) {
    return changing_call2(__real_rb_w32_urename, from, to);
}
int __wrap_rb_w32_ulink(const char* from, const char* to) {
    return changing_call2(__real_rb_w32_ulink, from, to);
}
// A link's target is only text: only where the link is made counts.
int __wrap_rb_w32_usymlink(const char* target, const char* path) {
    if (in_tree(locate(path))) return fail(EROFS);
    return __real_rb_w32_usymlink(target, path);
}

// The system calls that the interpreter's globbing and path expansion make themselves.

static DWORD WINAPI tree_GetFileAttributesW(LPCWSTR path) {
    const TreeLookup found = locate_wide(path);
    return in_tree(found) ? attributes_found(found) : __real___imp_GetFileAttributesW(path);
}

static BOOL WINAPI tree_GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level,
                                             LPVOID out) {
    const TreeLookup found = locate_wide(path);
    if (!in_tree(found) || level != GetFileExInfoStandard)
        return __real___imp_GetFileAttributesExW(path, level, out);
    if (found.where == TreeLookup::Where::error) {
        SetLastError(windows_error(found.error));
        return FALSE;
    }
    fill_attribute_data(found.relative, found.file, is_directory(found),
                        static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(out));
    return TRUE;
}

static HANDLE WINAPI tree_FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW out) {
    if (pattern == nullptr || !is_serving() || std::wcsstr(pattern, L"__moxel__") == nullptr)
        return __real___imp_FindFirstFileW(pattern, out);
    std::wstring directory(pattern);
    const size_t separator = directory.find_last_of(L"\\/");
    const std::string last =
        utf8_of(separator == std::wstring::npos ? directory : directory.substr(separator + 1));
    const bool wildcard = last.find_first_of("*?") != std::string::npos;
    if (!wildcard) {
        const TreeLookup found = locate_wide(pattern);
        if (!in_tree(found)) return __real___imp_FindFirstFileW(pattern, out);
        if (found.where == TreeLookup::Where::error) {
            SetLastError(windows_error(found.error));
            return INVALID_HANDLE_VALUE;
        }
        auto* search = new TreeSearch;
        fill_find_data(named_node(found), out);
        TablesGuard guard;
        searches().insert(search);
        return search;
    }
    if (separator == std::wstring::npos) return __real___imp_FindFirstFileW(pattern, out);
    const TreeLookup found = locate_wide(directory.substr(0, separator).c_str());
    if (!in_tree(found)) return __real___imp_FindFirstFileW(pattern, out);
    if (found.where != TreeLookup::Where::directory) {
        SetLastError(found.where == TreeLookup::Where::file ? ERROR_DIRECTORY
                                                            : windows_error(found.error));
        return INVALID_HANDLE_VALUE;
    }
    TreeSearch* search = search_directory(found.relative, last);
    if (!next_found(*search, out)) {
        delete search;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    TablesGuard guard;
    searches().insert(search);
    return search;
}

static TreeSearch* tree_search(HANDLE handle) {
    TablesGuard guard;
    return searches().count(handle) != 0 ? static_cast<TreeSearch*>(handle) : nullptr;
}

static BOOL WINAPI tree_FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW out) {
    TreeSearch* search = tree_search(handle);
    if (search == nullptr) return __real___imp_FindNextFileW(handle, out);
    if (next_found(*search, out)) return TRUE;
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

static BOOL WINAPI tree_FindClose(HANDLE handle) {
    TreeSearch* search = tree_search(handle);
    if (search == nullptr) return __real___imp_FindClose(handle);
    {
        TablesGuard guard;
        searches().erase(handle);
    }
    delete search;
    return TRUE;
}

decltype(&GetFileAttributesW) __wrap___imp_GetFileAttributesW = tree_GetFileAttributesW;
decltype(&GetFileAttributesExW) __wrap___imp_GetFileAttributesExW = tree_GetFileAttributesExW;
decltype(&FindFirstFileW) __wrap___imp_FindFirstFileW = tree_FindFirstFileW;
decltype(&FindNextFileW) __wrap___imp_FindNextFileW = tree_FindNextFileW;
decltype(&FindClose) __wrap___imp_FindClose = tree_FindClose;

}  // extern "C"

namespace mx {

void* tree_import(std::string_view dll, std::string_view name) {
    struct Import {
        std::string_view dll, name;
        void* address;
    };
    static const Import imports[] = {
        {"msvcrt.dll", "_open", reinterpret_cast<void*>(crt_open)},
        {"msvcrt.dll", "open", reinterpret_cast<void*>(crt_open)},
        {"msvcrt.dll", "fopen", reinterpret_cast<void*>(crt_fopen)},
        {"msvcrt.dll", "_findfirst64", reinterpret_cast<void*>(crt_findfirst64)},
        {"msvcrt.dll", "_findnext64", reinterpret_cast<void*>(crt_findnext64)},
        {"msvcrt.dll", "_findclose", reinterpret_cast<void*>(crt_findclose)},
        {"kernel32.dll", "GetFileAttributesA", reinterpret_cast<void*>(tree_GetFileAttributesA)},
        {"kernel32.dll", "GetFileAttributesW", reinterpret_cast<void*>(tree_GetFileAttributesW)},
        {"kernel32.dll", "GetFileAttributesExW",
         reinterpret_cast<void*>(tree_GetFileAttributesExW)},
        {"kernel32.dll", "FindFirstFileW", reinterpret_cast<void*>(tree_FindFirstFileW)},
        {"kernel32.dll", "FindNextFileW", reinterpret_cast<void*>(tree_FindNextFileW)},
        {"kernel32.dll", "FindClose", reinterpret_cast<void*>(tree_FindClose)},
    };
    for (const Import& import : imports) {
        if (import.name == name &&
            CompareStringOrdinal(wide_of(import.dll).c_str(), -1, wide_of(dll).c_str(), -1, TRUE) ==
                CSTR_EQUAL)
            return import.address;
    }
    return nullptr;
}

}  // namespace mx
