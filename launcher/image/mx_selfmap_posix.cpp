// The location words in their own ELF section, and file views through mmap.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "mx_native.h"
#include "mx_self_path.h"
#include "mx_selfmap.h"

extern "C" {
// The location words (archive offset, archive size, compressed size, and the CRC-32 of the
// archive's bytes as stored in the file), kept in their own section ".mxloc" so that the packer
// can find and fill them in a copy of the core. Zero-initialised but explicitly placed, so the
// section has file bytes (PROGBITS) that the packer can overwrite.
__attribute__((section(".mxloc"),
               used)) volatile uint32_t mx_location_words[mx::kLocationWordCount] = {0, 0, 0, 0};
}

namespace mx {

void own_location_words(uint32_t words[kLocationWordCount]) {
    for (int i = 0; i < kLocationWordCount; ++i) words[i] = mx_location_words[i];
}

namespace {

// Address space the interpreter's start takes beyond what is mapped at entry.
constexpr uint64_t kInterpreterStartBytes = uint64_t{52} << 20;

int own_image = -1;
bool own_block_memory_failure = false;

// The block map_own_block mapped, the file offset of its first byte, and the file's identity.
const uint8_t* own_block = nullptr;
size_t own_block_size = 0;
uint64_t own_block_offset = 0;
bool own_block_known = false;
dev_t own_block_device = 0;
ino_t own_block_inode = 0;

// Maps from an open file, which stays open. The mapping starts at the page holding `offset`.
bool map_open_file(int fd, uint32_t offset, uint32_t length, ArchiveBuffer& out) {
    struct stat info {};
    const uint64_t end = uint64_t{offset} + length;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<uint64_t>(info.st_size) >= end;
    if (ok) {
        const long page = sysconf(_SC_PAGESIZE);
        const uint64_t start = offset - offset % static_cast<uint64_t>(page > 0 ? page : 4096);
        const size_t mapping_length = static_cast<size_t>(end - start);
        void* mapping =
            mmap(nullptr, mapping_length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        ok = mapping != MAP_FAILED;
        if (!ok && errno == ENOMEM) own_block_memory_failure = true;
        if (ok) {
            out.mapping = mapping;
            out.mapping_length = mapping_length;
            out.bytes = static_cast<const uint8_t*>(mapping) + (offset - start);
            out.size = length;
        }
    }
    return ok;
}

}  // namespace

void hold_own_image() {
    if (own_image >= 0) return;
    // The link names the running file even when its path no longer leads to it.
    own_image = open(kOwnImageLink, O_RDONLY | O_CLOEXEC);
    if (own_image >= 0) return;
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started != nullptr) own_image = open(started, O_RDONLY | O_CLOEXEC);
}

bool map_block(const char* path, uint32_t offset, uint32_t length, ArchiveBuffer& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = map_open_file(fd, offset, length, out);
    close(fd);
    return ok;
}

bool map_own_block(uint32_t offset, uint32_t length, ArchiveBuffer& out) {
    if (own_image < 0) {
        const std::string path = self_path();
        return !path.empty() && map_block(path.c_str(), offset, length, out);
    }
    const bool ok = map_open_file(own_image, offset, length, out);
    struct stat info {};
    own_block_known = ok && fstat(own_image, &info) == 0;
    own_block_device = info.st_dev;
    own_block_inode = info.st_ino;
    close(own_image);
    own_image = -1;
    if (ok) {
        own_block = out.bytes;
        own_block_size = out.size;
        own_block_offset = offset;
    }
    return ok;
}

bool own_block_lacked_memory() { return own_block_memory_failure; }

bool own_file_offset(const uint8_t* bytes, size_t size, uint64_t& offset) {
    if (own_block == nullptr || bytes < own_block || size > own_block_size ||
        static_cast<size_t>(bytes - own_block) > own_block_size - size)
        return false;
    offset = own_block_offset + static_cast<uint64_t>(bytes - own_block);
    return true;
}

bool address_space_suffices() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return true;
    char text[128] = {};
    const ssize_t n = read(statm, text, sizeof text - 1);
    close(statm);
    if (n <= 0) return true;
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t in_use = std::strtoull(text, nullptr, 10) * static_cast<uint64_t>(page);
    uint32_t words[kLocationWordCount];
    own_location_words(words);
    // The archive mapped, and inflated beside it when stored compressed; the interpreter's
    // start (its heaps, the transient heap's 32 MB reservation, the main thread's machinery).
    const uint64_t archive = uint64_t{words[kArchiveSize]} + words[kCompressedSize];
    const uint64_t interpreter = kInterpreterStartBytes;
    return in_use + archive + interpreter <= limit.rlim_cur;
}

namespace {

// A file opened by open_own_image, unless it is another file than the one the block was mapped
// from (the path the program was started by may name a new version by now): then closed, -1.
int same_as_mapped(int fd) {
    if (fd < 0 || !own_block_known) return fd;
    struct stat info {};
    if (syscall(SYS_fstat, fd, &info) == 0 && info.st_dev == own_block_device &&
        info.st_ino == own_block_inode)
        return fd;
    syscall(SYS_close, fd);
    return -1;
}

}  // namespace

// Straight to the kernel, past the executable's own file calls: it may be called while those
// hold their locks, and the file is never one of the tree's.
int open_own_image() {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, kOwnImageLink, O_RDONLY | O_CLOEXEC));
    if (fd >= 0) return same_as_mapped(fd);
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started == nullptr) return -1;
    return same_as_mapped(
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, started, O_RDONLY | O_CLOEXEC)));
}

void unmap_block(void* mapping, size_t mapping_length) {
    const auto* start = static_cast<const uint8_t*>(mapping);
    if (own_block != nullptr && own_block >= start && own_block < start + mapping_length) {
        own_block = nullptr;
        own_block_size = 0;
    }
    munmap(mapping, mapping_length);
}

}  // namespace mx
