// Module files when the system takes a service away, by faults put into the launcher's table
// of system calls in this process: memory files refused, a temporary directory that cannot
// take a file, a disk that fills, short and interrupted writes, no view to edit through, and
// whole-file reading's loop under short and interrupted reads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mx_memfile.h"
#include "mx_read_to_end.h"
#include "mx_system_calls.h"

namespace {

using Bytes = std::vector<uint8_t>;

int memfd_refused(const char*, unsigned int) {
    errno = ENOSYS;
    return -1;
}

int memfd_denied(const char*, unsigned int) {
    errno = EMFILE;
    return -1;
}

// Puts a fault into the table for one test and takes it out again, whatever the test does.
class MemfdFault {
  public:
    explicit MemfdFault(int (*fault)(const char*, unsigned int))
        : saved_(mx::system_calls().memfd_create) {
        mx::system_calls().memfd_create = fault;
    }
    ~MemfdFault() { mx::system_calls().memfd_create = saved_; }
    MemfdFault(const MemfdFault&) = delete;
    MemfdFault& operator=(const MemfdFault&) = delete;

  private:
    int (*saved_)(const char*, unsigned int);
};

// A fresh directory as $TMPDIR for one test, removed with what is left in it.
class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = ::testing::TempDir() + "mx-module-file-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
        const char* old = std::getenv("TMPDIR");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        setenv("TMPDIR", path_.c_str(), 1);
    }
    ~TempDirectory() {
        if (had_old_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        for (const std::string& name : names()) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* dir = opendir(path_.c_str());
        if (dir == nullptr) return found;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
        closedir(dir);
        return found;
    }

  private:
    std::string path_, old_;
    bool had_old_ = false;
};

Bytes file_bytes(int fd) {
    Bytes bytes;
    uint8_t buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        at += n;
    }
    return bytes;
}

Bytes image_bytes() {
    Bytes bytes(10000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

TEST(ModuleFile, WithoutMemoryFilesGoesToAPrivateFileInTmpdirThatCloseRemoves) {
    const TempDirectory tmp;
    ASSERT_FALSE(tmp.path().empty());
    const MemfdFault fault(memfd_refused);
    const Bytes image = image_bytes();
    mx::ModuleFile file;
    ASSERT_EQ(0, mx::make_module_file(image.data(), image.size(), file));
    EXPECT_EQ(tmp.path(), file.where);
    EXPECT_EQ(0,
              std::strncmp(file.temp_path, (tmp.path() + "/ruby").c_str(), tmp.path().size() + 5));
    EXPECT_EQ(image, file_bytes(file.fd));
    struct stat info {};
    ASSERT_EQ(0, stat(file.temp_path, &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    mx::discard_module_file(file);
    EXPECT_TRUE(tmp.names().empty());
    mx::discard_module_file(file);  // twice is safe
}

TEST(ModuleFile, AMemoryFileRefusedForAnotherReasonIsThatFailure) {
    const TempDirectory tmp;
    const MemfdFault fault(memfd_denied);
    const Bytes image = image_bytes();
    mx::ModuleFile file;
    EXPECT_EQ(EMFILE, mx::make_module_file(image.data(), image.size(), file));
    EXPECT_EQ(-1, file.fd);
    EXPECT_TRUE(tmp.names().empty());
}

TEST(ModuleFile, ATmpdirThatCannotTakeAFileFailsNamingItAndLeavesNothing) {
    const TempDirectory tmp;
    const MemfdFault fault(memfd_refused);
    const Bytes image = image_bytes();
    struct Case {
        std::string dir;
        int error;
    };
    // As root a mode does not keep a file out, so the directories are ones no file can be in.
    const std::string plain_file = tmp.path() + "/plain";
    const int fd = open(plain_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const Case cases[] = {{tmp.path() + "/missing", ENOENT}, {plain_file, ENOTDIR}};
    for (const Case& c : cases) {
        setenv("TMPDIR", c.dir.c_str(), 1);
        mx::ModuleFile file;
        EXPECT_EQ(c.error, mx::make_module_file(image.data(), image.size(), file)) << c.dir;
        EXPECT_EQ(c.dir, file.where);
        EXPECT_EQ(-1, file.fd) << c.dir;
        EXPECT_EQ('\0', file.temp_path[0]) << c.dir;
    }
    setenv("TMPDIR", tmp.path().c_str(), 1);
    EXPECT_EQ(std::vector<std::string>{"plain"}, tmp.names());
    unlink(plain_file.c_str());
}

// What the faulty write takes before the disk is full, at most at a time, and whether it is
// interrupted once first.
struct WriteFaults {
    size_t room = SIZE_MAX;
    size_t most = SIZE_MAX;
    bool interrupt = false;
    size_t written = 0;
};

WriteFaults write_faults;

ssize_t faulty_write(int fd, const void* bytes, size_t size) {
    if (write_faults.interrupt) {
        write_faults.interrupt = false;
        errno = EINTR;
        return -1;
    }
    if (write_faults.written >= write_faults.room) {
        errno = ENOSPC;
        return -1;
    }
    const size_t n = std::min({size, write_faults.most, write_faults.room - write_faults.written});
    const ssize_t put = ::write(fd, bytes, n);
    if (put > 0) write_faults.written += static_cast<size_t>(put);
    return put;
}

void* mmap_refused(void*, size_t, int, int, int, off_t) {
    errno = ENOMEM;
    return MAP_FAILED;
}

// The whole table as it was, back after the test whatever it swapped.
class SavedCalls {
  public:
    SavedCalls() : saved_(mx::system_calls()) { write_faults = WriteFaults{}; }
    ~SavedCalls() { mx::system_calls() = saved_; }
    SavedCalls(const SavedCalls&) = delete;
    SavedCalls& operator=(const SavedCalls&) = delete;

  private:
    mx::SystemCalls saved_;
};

size_t open_descriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// In a memory file or, without those, a temporary file: a disk that fills part-way or at once
// fails the file with ENOSPC, leaving no descriptor open and nothing in TMPDIR.
TEST(ModuleFile, AFullDiskFailsTheFileAndLeavesNothing) {
    const TempDirectory tmp;
    const Bytes image = image_bytes();
    for (const bool memory_files : {true, false}) {
        for (const size_t room : {size_t{0}, size_t{5000}}) {
            const SavedCalls saved;
            if (!memory_files) mx::system_calls().memfd_create = memfd_refused;
            mx::system_calls().write = faulty_write;
            write_faults.room = room;
            const size_t before = open_descriptors();
            mx::ModuleFile file;
            EXPECT_EQ(ENOSPC, mx::make_module_file(image.data(), image.size(), file))
                << memory_files << " " << room;
            EXPECT_EQ(-1, file.fd);
            EXPECT_EQ('\0', file.temp_path[0]);
            EXPECT_EQ(before, open_descriptors()) << memory_files << " " << room;
            EXPECT_TRUE(tmp.names().empty()) << memory_files << " " << room;
        }
    }
}

TEST(ModuleFile, ShortAndInterruptedWritesFillTheWholeFile) {
    const TempDirectory tmp;
    const Bytes image = image_bytes();
    for (const bool memory_files : {true, false}) {
        const SavedCalls saved;
        if (!memory_files) mx::system_calls().memfd_create = memfd_refused;
        mx::system_calls().write = faulty_write;
        write_faults.most = 333;
        write_faults.interrupt = true;
        mx::ModuleFile file;
        ASSERT_EQ(0, mx::make_module_file(image.data(), image.size(), file)) << memory_files;
        EXPECT_EQ(image, file_bytes(file.fd)) << memory_files;
        mx::discard_module_file(file);
        EXPECT_TRUE(tmp.names().empty());
    }
}

bool flip_first_byte(uint8_t* bytes, size_t size) {
    if (size > 0) bytes[0] ^= 0xFF;
    return true;
}

// An edit goes through a view of the file; without one the file is given up, its errno the
// failure.
TEST(ModuleFile, AnEditWithoutAViewFailsAndLeavesNothing) {
    const TempDirectory tmp;
    const Bytes image = image_bytes();
    for (const bool memory_files : {true, false}) {
        const SavedCalls saved;
        if (!memory_files) mx::system_calls().memfd_create = memfd_refused;
        mx::ModuleFile file;
        ASSERT_EQ(0,
                  mx::make_edited_module_file(image.data(), image.size(), flip_first_byte, file));
        Bytes edited = image;
        edited[0] ^= 0xFF;
        EXPECT_EQ(edited, file_bytes(file.fd)) << memory_files;
        mx::discard_module_file(file);

        mx::system_calls().mmap = mmap_refused;
        const size_t before = open_descriptors();
        EXPECT_EQ(ENOMEM,
                  mx::make_edited_module_file(image.data(), image.size(), flip_first_byte, file))
            << memory_files;
        EXPECT_EQ(-1, file.fd);
        EXPECT_EQ(before, open_descriptors()) << memory_files;
        EXPECT_TRUE(tmp.names().empty()) << memory_files;
    }
}

// A source that hands out its bytes a few at a time, once interrupted, and may fail.
struct Source {
    Bytes bytes;
    size_t at = 0;
    size_t most = 3;
    bool interrupt_once = true;
    size_t fail_at = SIZE_MAX;

    ssize_t read_some(uint8_t* destination, size_t room) {
        if (interrupt_once && at > 0) {
            interrupt_once = false;
            errno = EINTR;
            return -1;
        }
        if (at >= fail_at) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min({room, most, bytes.size() - at});
        std::memcpy(destination, bytes.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
    }
};

TEST(ReadToEnd, TakesShortAndInterruptedReadsToTheEndWhateverTheSizeSaid) {
    const Bytes image = image_bytes();
    for (const uint64_t size : {uint64_t{0}, uint64_t{10}, uint64_t{10000}, uint64_t{50000}}) {
        Source source{image};
        Bytes out;
        EXPECT_EQ(0, mx::read_to_end(size, out,
                                     [&source](uint8_t* destination, size_t room) {
                                         return source.read_some(destination, room);
                                     }))
            << size;
        EXPECT_EQ(image, out) << size;
    }
}

TEST(ReadToEnd, AFailedReadIsItsErrno) {
    Source source{image_bytes()};
    source.fail_at = 100;
    Bytes out;
    EXPECT_EQ(EIO, mx::read_to_end(0, out, [&source](uint8_t* destination, size_t room) {
                  return source.read_some(destination, room);
              }));
}

TEST(ReadToEnd, KindErrors) {
    EXPECT_EQ(0, mx::kind_error(true, false));
    EXPECT_EQ(EISDIR, mx::kind_error(false, true));
    EXPECT_EQ(EINVAL, mx::kind_error(false, false));
}

}  // namespace
