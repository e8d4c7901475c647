// Writing the packed executable when the system takes a service away, by faults put into the
// packer's table of output calls in this process: no unnamed files, no /proc to name one by,
// a disk that fills part-way, short and interrupted writes, a rename refused. Whatever fails,
// the output holds what it held or all of the new bytes, and no temporary file stays.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output_calls_posix.h"
#include "output_file.h"
#include "pack_error.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the faulty calls take away; every field at its default leaves the system's answer.
struct Faults {
    bool no_unnamed_files = false;  // open with O_TMPFILE fails as on file systems without them
    bool no_proc = false;           // /proc/self/fd cannot be linked from: not mounted
    size_t room = SIZE_MAX;         // bytes the disk takes before it is full
    size_t most_per_write = SIZE_MAX;
    bool interrupt_first_write = false;
    int rename_error = 0;
    size_t written = 0;  // bytes taken so far
    bool unnamed_opened = false;
};

Faults faults;

int faulty_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (faults.no_unnamed_files) {
            errno = EOPNOTSUPP;
            return -1;
        }
        faults.unnamed_opened = true;
    }
    return ::open(path, flags, mode);
}

ssize_t faulty_write(int fd, const void* bytes, size_t size) {
    if (faults.interrupt_first_write) {
        faults.interrupt_first_write = false;
        errno = EINTR;
        return -1;
    }
    size_t n = std::min(size, faults.most_per_write);
    if (faults.written >= faults.room) {
        errno = ENOSPC;
        return -1;
    }
    n = std::min(n, faults.room - faults.written);
    const ssize_t put = ::write(fd, bytes, n);
    if (put > 0) faults.written += static_cast<size_t>(put);
    return put;
}

int faulty_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (faults.no_proc && std::strncmp(from, "/proc/", 6) == 0) {
        errno = ENOENT;
        return -1;
    }
    return ::linkat(from_dir, from, to_dir, to, flags);
}

int faulty_rename(const char* from, const char* to) {
    if (faults.rename_error != 0) {
        errno = faults.rename_error;
        return -1;
    }
    return ::rename(from, to);
}

// The faulty table for one test, with a fresh directory to write in and a umask of 022; the
// system's table, the umask and an empty directory are back afterwards.
class PackerOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_calls_ = mxpack::output_calls();
        mxpack::OutputCalls& calls = mxpack::output_calls();
        calls.open = faulty_open;
        calls.write = faulty_write;
        calls.linkat = faulty_linkat;
        calls.rename = faulty_rename;
        faults = Faults{};
        saved_mask_ = umask(022);
        std::string pattern = ::testing::TempDir() + "mx-packer-output-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir_ = pattern;
    }
    void TearDown() override {
        mxpack::output_calls() = saved_calls_;
        umask(saved_mask_);
        for (const std::string& name : names()) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    std::string path(const std::string& name = "app") const { return dir_ + "/" + name; }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* dir = opendir(dir_.c_str());
        if (dir == nullptr) return found;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
        closedir(dir);
        std::sort(found.begin(), found.end());
        return found;
    }

    static Bytes read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static Bytes program(size_t size, uint8_t seed) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
        return bytes;
    }

    // Writes through the faulty table; "" or the failure's text.
    static std::string write(const std::string& path, const Bytes& bytes) {
        faults.written = 0;
        try {
            mxpack::write_executable(path, bytes);
        } catch (const mxpack::PackError& e) {
            return e.what();
        }
        return "";
    }

    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

  private:
    mxpack::OutputCalls saved_calls_{};
    mode_t saved_mask_ = 0;
    std::string dir_;
};

// Where no unnamed file can be had, or not be named for want of /proc, a hidden temporary file
// takes its place and is renamed to the output, over an existing one too.
TEST_F(PackerOutput, WithoutUnnamedFilesAHiddenFileIsRenamedIntoPlace) {
    struct Case {
        const char* what;
        bool no_unnamed_files;
        bool no_proc;
    };
    const Case cases[] = {
        {"no unnamed files", true, false},
        {"no /proc", false, true},
        {"neither", true, true},
    };
    for (const Case& c : cases) {
        faults.no_unnamed_files = c.no_unnamed_files;
        faults.no_proc = c.no_proc;
        for (const uint8_t seed : {uint8_t{1}, uint8_t{2}}) {
            const Bytes bytes = program(200000 + seed, seed);
            EXPECT_EQ("", write(path(), bytes)) << c.what;
            EXPECT_EQ(bytes, read(path())) << c.what;
            EXPECT_EQ(0755u, mode_of(path())) << c.what;
            EXPECT_EQ(std::vector<std::string>{"app"}, names()) << c.what;
        }
        unlink(path().c_str());
    }
}

TEST_F(PackerOutput, ShortAndInterruptedWritesGiveTheWholeOutput) {
    for (const bool no_unnamed_files : {false, true}) {
        faults.no_unnamed_files = no_unnamed_files;
        faults.most_per_write = 4093;
        faults.interrupt_first_write = true;
        const Bytes bytes = program(100000, 7);
        EXPECT_EQ("", write(path(), bytes)) << no_unnamed_files;
        EXPECT_EQ(bytes, read(path())) << no_unnamed_files;
        EXPECT_EQ(std::vector<std::string>{"app"}, names()) << no_unnamed_files;
    }
}

// A disk that fills part-way, or a rename refused, is a failure that names the output: a new
// output is not there, an old one keeps its bytes, and no temporary file stays.
TEST_F(PackerOutput, AFailureLeavesTheOldOutputAndNoTemporaryFile) {
    struct Case {
        const char* what;
        bool no_unnamed_files;
        size_t room;
        int rename_error;
        const char* reason;
    };
    const Case cases[] = {
        {"disk full, unnamed file", false, 5000, 0, "No space left on device"},
        {"disk full at once, unnamed file", false, 0, 0, "No space left on device"},
        {"disk full, hidden file", true, 5000, 0, "No space left on device"},
        {"rename refused, hidden file", true, SIZE_MAX, EACCES, "Permission denied"},
    };
    const Bytes old_bytes = program(3000, 9);
    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            unlink(path().c_str());
            if (existing) {
                faults = Faults{};
                ASSERT_EQ("", write(path(), old_bytes));
            }
            faults = Faults{};
            faults.no_unnamed_files = c.no_unnamed_files;
            faults.room = c.room;
            // A rename over an existing output happens on the unnamed path too.
            faults.rename_error = c.rename_error;
            EXPECT_EQ("cannot write '" + path() + "': " + c.reason, write(path(), program(9000, 3)))
                << c.what << " " << existing;
            EXPECT_EQ(c.no_unnamed_files, !faults.unnamed_opened) << c.what;
            if (existing) {
                EXPECT_EQ(old_bytes, read(path())) << c.what;
                EXPECT_EQ(std::vector<std::string>{"app"}, names()) << c.what;
            } else {
                EXPECT_TRUE(names().empty()) << c.what;
            }
        }
    }
}

}  // namespace
