// Name rules of require and the module loader, the fallback temporary module file, and the
// resource table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mx_entry_kinds.h"
#include "mx_loadnames.h"
#include "mx_memfile.h"
#include "mx_resources.h"

namespace {

// The ending starts at the last dot of the full string, with no regard to slashes. So
// "/w/d.rb/plain" ends in ".rb/plain" and is unknown, while "/w/plain" has no dot at all and gives
// no_extension. Letter case does not matter.
TEST(FoundPathKind, ByTheLastDotOfTheWholePath) {
    struct Row {
        const char* path;
        mx::FoundKind kind;
    } rows[] = {
        {"/w/lib.rb", mx::FoundKind::script},
        {"/w/Lib.RB", mx::FoundKind::script},
        {"/w/x.Rb", mx::FoundKind::script},
        {"/w/gdbm.so", mx::FoundKind::module},
        {"/w/gdbm.SO", mx::FoundKind::module},
        {"/w/x.DLL", mx::FoundKind::module},
        {"/w/x.rb.txt", mx::FoundKind::unknown},
        {"/w/x.rbx", mx::FoundKind::unknown},
        {"/w/x.", mx::FoundKind::unknown},
        {"/w/d.x/plain", mx::FoundKind::unknown},  // the dot lies in a directory
        {"/w/d.rb/plain", mx::FoundKind::unknown},
        {"/w/plain", mx::FoundKind::no_extension},
        {"", mx::FoundKind::no_extension},
    };
    for (const Row& row : rows) EXPECT_EQ(row.kind, mx::found_path_kind(row.path)) << row.path;
}

// The base name is taken first, then a single lower-case ".so" or ".dll" is dropped, and the rest
// goes after "Init_". "a/b/c.dll" becomes "c.dll", then "c", then "Init_c". "dir/" loses its slash
// and still yields a name.
TEST(InitFunctionName, FromTheFeatureBaseName) {
    struct Row {
        std::string feature;
        std::string init;
    } rows[] = {
        {"gdbm.so", "Init_gdbm"},
        {"cscan.so", "Init_cscan"},
        {"amrita_accel.so", "Init_amrita_accel"},
        {"amrita/accel.so", "Init_accel"},
        {"a/b/c.dll", "Init_c"},
        {"x.SO", "Init_x.SO"},  // letter case counts
        {"x.Dll", "Init_x.Dll"},
        {"x.so.so", "Init_x.so"},        // only the ending goes
        {"x.so.rb", "Init_x.so.rb"},     // not an ending
        {"x.so\nmore", "Init_x\nmore"},  // the end of a line is an ending too
        {"x", "Init_x"},
        {".so", "Init_"},
        {"dir/", "Init_dir"},
        {"", "Init_"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.init, mx::init_function_name(row.feature)) << row.feature;
}

// Trailing slashes go before the last component is taken, so "a/b//" gives "b". A path of slashes
// alone gives one slash, and an empty path stays empty.
TEST(PathBaseName, AsFileBasename) {
    EXPECT_EQ("c.so", mx::path_base_name("a/b/c.so"));
    EXPECT_EQ("b", mx::path_base_name("a/b//"));
    EXPECT_EQ("/", mx::path_base_name("///"));
    EXPECT_EQ("x", mx::path_base_name("x"));
    EXPECT_EQ("", mx::path_base_name(""));
}

// The test looks at the base name after trailing slashes are dropped, which is why "a/phi.so/"
// matches and "phi.so/x", whose base name is "x", does not. The ".so" must be there and must come
// last.
TEST(PhiFeature, BaseNameInAnyLetterCase) {
    for (const char* yes : {"phi.so", "PHI.SO", "lib/Phi.So", "a/phi.so/"}) {
        EXPECT_TRUE(mx::is_phi_feature(yes)) << yes;
    }
    for (const char* no : {"phi", "phi.so.1", "xphi.so", "phi.dll", "phi.so/x"}) {
        EXPECT_FALSE(mx::is_phi_feature(no)) << no;
    }
}

// The buffer is one byte longer than size and filled with '#', so a write past size shows.
TEST(CopyFileName, CutWithoutZeroOrPaddedWithZeros) {
    // "elevenchars" has 11 letters: size 4 cuts it, size 11 holds it with no room for a zero, size
    // 12 adds one zero, and size 15 adds four. Expected values with zeros inside give their
    // length, as in 11 + 1 + 1 = 13, because a plain literal would end at the first zero.
    struct Row {
        const char* path;
        size_t size;
        std::string expected;  // size + 1 bytes
    } rows[] = {
        {"/dir/elevenchars", 4, std::string("elev#")},
        {"/dir/elevenchars", 11, std::string("elevenchars#")},
        {"/dir/elevenchars", 12, std::string("elevenchars\0#", 13)},
        {"/dir/elevenchars", 15, std::string("elevenchars\0\0\0\0#", 16)},
        {"noslash", 8, std::string("noslash\0#", 9)},
        {"/dir/", 3, std::string("\0\0\0#", 4)},
        {"/dir/x", 0, std::string("#")},
    };
    for (const Row& row : rows) {
        // With size 0 the buffer still has its one guard byte, so data() points at real memory and
        // the '#' must survive.
        std::vector<char> buffer(row.size + 1, '#');
        char* result = mx::copy_file_name(row.path, buffer.data(), row.size);
        EXPECT_EQ(buffer.data(), result);
        // The string is built from the buffer's full length, so zeros and the guard byte take part
        // in the comparison.
        EXPECT_EQ(row.expected, std::string(buffer.data(), buffer.size()))
            << row.path << " " << row.size;
    }
}

// Names come in readdir's order, without "." and "..". A directory that cannot be opened gives an
// empty list as well, so a check for emptiness means something only while the directory exists.
std::vector<std::string> children(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// Each test gets a fresh directory of its own, so the exact number of files in it can be checked.
class TempModuleFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tqmemfileXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so files that a failed test left behind must go
        // first.
        for (const std::string& name : children(dir_)) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(TempModuleFile, PrivateFileWithTheBytesRemovedByDiscard) {
    const uint8_t bytes[] = {1, 2, 3, 0, 5};
    mx::ModuleFile file;
    ASSERT_EQ(0, mx::make_temp_module_file(dir_.c_str(), bytes, sizeof bytes, file));
    ASSERT_GE(file.fd, 0);
    // A file on the disk is loaded by its own name, so both paths are the same here; a memory file
    // has a load path and an empty temp_path.
    EXPECT_STREQ(file.temp_path, file.load_path);
    std::vector<std::string> names = children(dir_);
    ASSERT_EQ(1u, names.size());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the name is left open.
    EXPECT_EQ(0u, names[0].rfind("ruby", 0)) << names[0];
    struct stat info {};
    ASSERT_EQ(0, stat(file.temp_path, &info));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_EQ(static_cast<off_t>(sizeof bytes), info.st_size);

    mx::discard_module_file(file);
    EXPECT_EQ(-1, file.fd);
    EXPECT_TRUE(children(dir_).empty());
    mx::discard_module_file(file);  // a second discard does nothing
}

// Once loaded, a module keeps neither a name on the disk nor a descriptor.
TEST_F(TempModuleFile, UnlinkLeavesNothingOpen) {
    const uint8_t bytes[] = {9};
    mx::ModuleFile file;
    ASSERT_EQ(0, mx::make_temp_module_file(dir_.c_str(), bytes, sizeof bytes, file));
    // The number is kept aside because unlink_module_file sets file.fd to -1. Asking fcntl about
    // the old number then shows that the descriptor itself was closed.
    const int fd = file.fd;
    mx::unlink_module_file(file);
    EXPECT_TRUE(children(dir_).empty());
    EXPECT_EQ(-1, file.fd);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    mx::discard_module_file(file);
}

TEST_F(TempModuleFile, FailureLeavesNothing) {
    const uint8_t bytes[] = {1};
    mx::ModuleFile file;
    std::string missing = dir_ + "/no/such/dir";
    EXPECT_EQ(ENOENT, mx::make_temp_module_file(missing.c_str(), bytes, sizeof bytes, file));
    EXPECT_EQ(-1, file.fd);
    EXPECT_STREQ("", file.temp_path);
    EXPECT_EQ(missing, file.where) << "a failure names the directory";
    // PATH_MAX counts the terminating zero, so a directory name of that many letters is too long
    // even before a file name is added.
    std::string long_dir(PATH_MAX, 'd');
    EXPECT_EQ(ENAMETOOLONG, mx::make_temp_module_file(long_dir.c_str(), bytes, sizeof bytes, file));
    EXPECT_TRUE(children(dir_).empty());
}

TEST(MemoryModuleFile, NothingOnTheDiskAndALoaderPath) {
    // The bytes need not form a real module, since they are stored here and not loaded.
    const uint8_t bytes[] = {'E', 'L', 'F'};
    mx::ModuleFile file;
    ASSERT_EQ(0, mx::make_module_file(bytes, sizeof bytes, file));
    EXPECT_STREQ("", file.temp_path);
    EXPECT_EQ("/proc/self/fd/" + std::to_string(file.fd), std::string(file.load_path));
    char target[PATH_MAX] = {};
    // readlink writes no terminating zero. The zeroed array and the byte held back keep target a
    // proper string.
    ASSERT_GT(readlink(file.load_path, target, sizeof target - 1), 0);
    // Eleven is the length of "/memfd:ruby". Linux adds more text after the name in such links, so
    // the prefix alone is compared.
    EXPECT_EQ(0, std::strncmp(target, "/memfd:ruby", 11)) << target;
    EXPECT_STREQ("memfd:ruby", file.where);
    mx::discard_module_file(file);
    EXPECT_EQ(-1, file.fd);
}

// The loader hands back a loaded module for a path it knows: a descriptor number that comes
// round again gets a spelling of its own each time, every one leading to its own file.
TEST(MemoryModuleFile, ADescriptorNumberUsedAgainGetsAnotherPath) {
    std::vector<std::string> paths;
    for (uint8_t i = 0; i < 3; ++i) {
        const uint8_t bytes[] = {i};
        mx::ModuleFile file;
        ASSERT_EQ(0, mx::make_module_file(bytes, sizeof bytes, file));
        const std::string path = file.load_path;
        // 0xff is none of the values 0, 1 and 2 written by the rounds, so a read that delivers
        // nothing cannot pass for a match.
        uint8_t back = 0xff;
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(1, read(fd, &back, 1));
        EXPECT_EQ(i, back) << path;
        close(fd);
        paths.push_back(path);
        // This closes the descriptor, and the system hands out the lowest free number, so the next
        // round is given the same one again. Without it the paths would differ simply because the
        // numbers do.
        mx::unlink_module_file(file);
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    EXPECT_NE(paths[0], paths[2]);
}

mx::ResourceId number(uint16_t n) { return mx::ResourceId{true, n, {}}; }
mx::ResourceId name(const char* text) { return mx::ResourceId{false, 0, text}; }

TEST(Resources, TwoIconsAndNoCursor) {
    // A start value of -1 shows that a successful call writes 0 itself.
    int error = -1;
    uintptr_t icon102 = mx::load_resource(mx::ResourceType::icon, number(102), error);
    EXPECT_NE(0u, icon102);
    EXPECT_EQ(0, error);
    uintptr_t icon103 = mx::load_resource(mx::ResourceType::icon, number(103), error);
    EXPECT_NE(0u, icon103);
    EXPECT_NE(icon102, icon103);
    // A name of '#' and decimal digits means the same resource as the number.
    EXPECT_EQ(icon102, mx::load_resource(mx::ResourceType::icon, name("#102"), error));

    // "#65638" is 65536 + 102, so a parser that kept just 16 bits would wrongly find icon 102.
    // "102" lacks the '#', and the cursor rows show that an icon's number does not serve for
    // another type.
    struct Row {
        mx::ResourceType type;
        mx::ResourceId id;
    } missing[] = {
        {mx::ResourceType::icon, number(0)},      {mx::ResourceType::icon, number(1)},
        {mx::ResourceType::icon, number(65535)},  {mx::ResourceType::icon, name("102")},
        {mx::ResourceType::icon, name("#")},      {mx::ResourceType::icon, name("#1x2")},
        {mx::ResourceType::icon, name("#65638")}, {mx::ResourceType::icon, name("")},
        {mx::ResourceType::cursor, number(102)},  {mx::ResourceType::cursor, name("#103")},
    };
    for (const Row& row : missing) {
        error = 0;
        EXPECT_EQ(0u, mx::load_resource(row.type, row.id, error));
        EXPECT_EQ(ENOENT, error);
    }
}

// The images are icon files: reserved 0, type 1, one image whose data lies inside the bytes.
TEST(Resources, IconsAreWellFormedIconFiles) {
    for (uint16_t id : {102, 103}) {
        const mx::Resource* r = mx::find_resource(mx::ResourceType::icon, number(id));
        ASSERT_NE(nullptr, r);
        // 22 bytes are the 6-byte header and one 16-byte directory entry. The entry starts at 6,
        // with the image's size at 6 + 8 and its offset at 6 + 12; offset plus size must equal the
        // length of the file.
        ASSERT_GE(r->size, 22u);
        auto u16 = [&](size_t at) { return r->bytes[at] | (r->bytes[at + 1] << 8); };
        auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); };
        EXPECT_EQ(0, u16(0));
        EXPECT_EQ(1, u16(2));
        EXPECT_EQ(1, u16(4));
        EXPECT_EQ(r->size, static_cast<size_t>(u32(6 + 12)) + u32(6 + 8));
        EXPECT_EQ(0, std::memcmp(r->bytes + u32(6 + 12), "\x89PNG", 4));
    }
}

}  // namespace

#include "mx_dynload.h"

namespace {

TEST(Dynload, FailuresCarryTheLoadersText) {
    EXPECT_EQ(nullptr, mx::dyn_open("/nonexistent/module.so"));
    EXPECT_NE(nullptr, std::strstr(mx::dyn_error(), "/nonexistent/module.so")) << mx::dyn_error();
    // A null path opens the running program itself, so ruby_init is found below only if the
    // interpreter is linked into or loaded with this test program.
    void* self = mx::dyn_open(nullptr);
    ASSERT_NE(nullptr, self);
    EXPECT_EQ(nullptr, mx::dyn_symbol(self, "Init_no_such_function_anywhere"));
    EXPECT_STRNE("", mx::dyn_error());
    EXPECT_NE(nullptr, mx::dyn_symbol(self, "ruby_init"));
    // With no error pending the text is an empty string, not a null pointer.
    EXPECT_STREQ("", mx::dyn_error());
    mx::dyn_close(self);
    mx::dyn_close(nullptr);
}

}  // namespace
