// Memory files and their fallback, temporary files.
#include "mx_memfile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mx {

namespace {

// Writes every byte, going on after short writes and interruptions. Returns 0 or errno.
int write_all(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Copies `text` into a PATH_MAX buffer, cut if need be.
void set_text(char (&buffer)[PATH_MAX], const char* text) {
    std::snprintf(buffer, sizeof buffer, "%s", text);
}

}  // namespace

int make_module_file(const uint8_t* bytes, size_t size, ModuleFile& file) {
    file = ModuleFile{};
    set_text(file.where, "memfd:ruby");
    int fd = memfd_create("ruby", MFD_CLOEXEC);
    if (fd < 0) {
        // Kernels without memory files: a private file on the disk instead.
        if (errno == ENOSYS || errno == EINVAL)
            return make_temp_module_file(nullptr, bytes, size, file);
        return errno;
    }
    int err = write_all(fd, bytes, size);
    if (err != 0) {
        close(fd);
        return err;
    }
    file.fd = fd;
    std::snprintf(file.load_path, sizeof file.load_path, "/proc/self/fd/%d", fd);
    return 0;
}

int make_temp_module_file(const char* dir, const uint8_t* bytes, size_t size, ModuleFile& file) {
    file = ModuleFile{};
    if (!dir || !*dir) dir = std::getenv("TMPDIR");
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
    int err = write_all(fd, bytes, size);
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

void unlink_module_file(ModuleFile& file) {
    if (file.temp_path[0] != '\0') {
        unlink(file.temp_path);
        file.temp_path[0] = '\0';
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
