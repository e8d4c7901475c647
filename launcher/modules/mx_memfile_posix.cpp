// Memory files and their fallback, temporary files.
#include "mx_memfile_posix.h"
#include "mx_memfile.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "mx_selfmap.h"
#include "mx_system_calls.h"

namespace mx {

namespace {

// The loader knows a module by the path it was opened by and hands back the loaded one for
// the same path; a memory file is closed once loaded, so its descriptor number comes round
// again. Each use of a number gets a spelling of its own ("/proc/self/fd/./7" the second
// time), so a new module is never taken for an old one.
void set_descriptor_path(char (&buffer)[PATH_MAX], int fd) {
    static std::map<int, int> uses;
    int repeat = uses[fd]++;
    int n = std::snprintf(buffer, sizeof buffer, "/proc/self/fd/");
    while (repeat-- > 0 && n + 2 < static_cast<int>(sizeof buffer))
        n += std::snprintf(buffer + n, sizeof buffer - static_cast<size_t>(n), "./");
    std::snprintf(buffer + n, sizeof buffer - static_cast<size_t>(n), "%d", fd);
}

// Copies `text` into a PATH_MAX buffer, cut if need be.
void set_text(char (&buffer)[PATH_MAX], const char* text) {
    std::snprintf(buffer, sizeof buffer, "%s", text);
}

}  // namespace

int write_all(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = system_calls().write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// Below this the kernel's copy saves less than opening the file costs.
constexpr size_t kKernelCopyMinimum = 64 * 1024;

// Copies `size` bytes at `offset` of `source` to the descriptor's position. 0, or errno with
// nothing copied where the kernel offers neither way (the caller then writes them).
int copy_in_kernel(int source, uint64_t offset, int fd, size_t size) {
    auto position = static_cast<off64_t>(offset);
    size_t left = size;
    bool ranges = true;
    while (left > 0) {
        ssize_t n = -1;
        if (ranges) {
            n = copy_file_range(source, &position, fd, nullptr, left, 0);
            // Across file systems, or a kernel without it: sendfile does the same copy.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EPERM)) {
                ranges = false;
                continue;
            }
        } else {
            n = sendfile(fd, source, &position, left);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return left == size ? errno : EIO;
        if (n == 0) return EIO;  // the file is shorter than its mapping said
        left -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int fill_file(int fd, const uint8_t* bytes, size_t size) {
    uint64_t offset = 0;
    if (size >= kKernelCopyMinimum && own_file_offset(bytes, size, offset)) {
        const int source = open_own_image();
        if (source >= 0) {
            const off_t start = lseek(fd, 0, SEEK_CUR);
            const int err = copy_in_kernel(source, offset, fd, size);
            close(source);
            if (err == 0) return 0;
            // Part-way: start again from the process's view.
            if (start < 0 || lseek(fd, start, SEEK_SET) != start) return err;
        }
    }
    return write_all(fd, bytes, size);
}

namespace {

// Fills the file with bytes[0, size), each span of `left_out` left a hole of the file's size.
int fill_leaving_out(int fd, const uint8_t* bytes, size_t size,
                     const std::vector<LentSpan>* left_out) {
    if (left_out == nullptr || left_out->empty()) return fill_file(fd, bytes, size);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return errno;
    auto copy = [fd, bytes](uint64_t begin, uint64_t end) {
        if (end <= begin) return 0;
        if (lseek(fd, static_cast<off_t>(begin), SEEK_SET) != static_cast<off_t>(begin))
            return errno;
        return fill_file(fd, bytes + begin, end - begin);
    };
    uint64_t from = 0;
    for (const LentSpan& span : *left_out) {
        if (const int err = copy(from, span.offset)) return err;
        from = span.offset + span.length;
    }
    return copy(from, size);
}

int make_file(const uint8_t* bytes, size_t size, const std::vector<LentSpan>* left_out,
              ModuleFile& file) {
    file = ModuleFile{};
    set_text(file.where, "memfd:ruby");
    int fd = system_calls().memfd_create("ruby", MFD_CLOEXEC);
    if (fd < 0) {
        // Kernels without memory files: a private file on the disk instead.
        if (errno == ENOSYS || errno == EINVAL)
            return make_temp_module_file(nullptr, bytes, size, file);
        return errno;
    }
    int err = fill_leaving_out(fd, bytes, size, left_out);
    if (err != 0) {
        close(fd);
        return err;
    }
    file.fd = fd;
    set_descriptor_path(file.load_path, fd);
    // The loader reaches a memory file only through /proc; where that is not mounted (a mount
    // namespace without it), a private file on the disk instead.
    if (access(file.load_path, F_OK) != 0) {
        close(fd);
        return make_temp_module_file(nullptr, bytes, size, file);
    }
    return 0;
}

}  // namespace

int make_module_file(const uint8_t* bytes, size_t size, ModuleFile& file) {
    return make_file(bytes, size, nullptr, file);
}

const char* asked_temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : nullptr;
}

int make_temp_module_file(const char* dir, const uint8_t* bytes, size_t size, ModuleFile& file) {
    file = ModuleFile{};
    if (!dir || !*dir) dir = asked_temp_directory();
    if (!dir || !*dir) dir = "/tmp";
    set_text(file.where, dir);
    int n = std::snprintf(file.temp_path, sizeof file.temp_path, "%s/rubyXXXXXX", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file.temp_path) {
        file.temp_path[0] = '\0';
        return ENAMETOOLONG;
    }
    int fd = mkstemp(file.temp_path);  // creates the file with mode 0600
    if (fd < 0) {
        int err = errno;
        file.temp_path[0] = '\0';
        return err;
    }
    int err = fill_file(fd, bytes, size);
    if (err == 0 && fchmod(fd, 0600) != 0) err = errno;
    if (err != 0) {
        close(fd);
        unlink(file.temp_path);
        file.temp_path[0] = '\0';
        return err;
    }
    file.fd = fd;
    std::memcpy(file.load_path, file.temp_path, sizeof file.load_path);
    return 0;
}

int make_edited_module_file(const uint8_t* bytes, size_t size, bool (*edit)(uint8_t*, size_t),
                            ModuleFile& file, const std::vector<LentSpan>* left_out) {
    if (size == 0) return edit(nullptr, 0) ? make_module_file(bytes, 0, file) : kEditRefused;
    int err = make_file(bytes, size, left_out, file);
    if (err != 0) return err;
    void* view = system_calls().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (view == MAP_FAILED) {
        err = errno;
        discard_module_file(file);
        return err;
    }
    const bool edited = edit(static_cast<uint8_t*>(view), size);
    munmap(view, size);
    if (!edited) {
        discard_module_file(file);
        return kEditRefused;
    }
    return 0;
}

int fill_left_out(ModuleFile& file, const uint8_t* bytes, const LentSpan& span) {
    const auto at = static_cast<off_t>(span.offset);
    if (file.fd < 0) return EBADF;
    if (lseek(file.fd, at, SEEK_SET) != at) return errno;
    return fill_file(file.fd, bytes + span.offset, span.length);
}

void unlink_module_file(ModuleFile& file) {
    if (file.temp_path[0] != '\0') {
        unlink(file.temp_path);
        file.temp_path[0] = '\0';
    }
    // A run needs no descriptor per module: the loader's mapping keeps the contents.
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
}

std::string module_file_name(const ModuleFile& file) { return file.load_path; }

void discard_module_file(ModuleFile& file) {
    unlink_module_file(file);
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
}

}  // namespace mx
