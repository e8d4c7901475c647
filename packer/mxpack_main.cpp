// mxpack: joins a launcher core and an archive of entries into one executable, or lists the
// entries of a joined executable. All file access is here; the rest works on bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core_image.h"
#include "mx_archive_writer.h"
#include "mx_file.h"
#include "mx_self_path.h"
#include "output_file.h"
#include "pack_error.h"
#include "pack_options.h"

namespace mxpack {

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// The whole content of the regular file at `path`.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    bool opened = false;
    const int err = mx::read_whole_file(path.c_str(), bytes, &opened);
    if (err == 0) return bytes;
    if (opened && (err == EISDIR || err == EINVAL))
        throw PackError("cannot read '" + path + "': not a regular file");
    errno = err;
    throw PackError(system_error(opened ? "cannot read" : "cannot open", path));
}

// The archive's time stamp: SOURCE_DATE_EPOCH when set, else now.
uint32_t time_stamp() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || epoch[0] == '\0') return static_cast<uint32_t>(std::time(nullptr));
    uint64_t value = 0;
    for (const char* c = epoch; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 0xffffffffu / 10)
            throw PackError("SOURCE_DATE_EPOCH must be a number of seconds from 0 to 4294967295");
        value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (value > 0xffffffffu)
        throw PackError("SOURCE_DATE_EPOCH must be a number of seconds from 0 to 4294967295");
    return static_cast<uint32_t>(value);
}

// mxcore beside the running mxpack.
std::string default_core() {
    const std::string path = mx::self_path();
    if (path.empty()) throw PackError("cannot find mxcore: give --core");
    return path.substr(0, path.find_last_of(kPathSeparators) + 1) + kCoreFileName;
}

void pack(const PackOptions& options) {
    const std::string core_path = options.core.empty() ? default_core() : options.core;
    const std::string output =
        options.output.empty() ? default_output_name(options.entries.front().name) : options.output;
    if (same_file(output, core_path))
        throw PackError("the output '" + output + "' would replace the core");
    for (const EntryArg& entry : options.entries) {
        if (same_file(output, entry.path))
            throw PackError("the output '" + output + "' would replace the input '" + entry.path +
                            "'");
    }

    const uint32_t stamp = time_stamp();
    const std::vector<uint8_t> core = read_file(core_path);
    mx::ArchiveEntry startup{options.entries.front().name, read_file(options.entries.front().path)};
    std::vector<mx::ArchiveEntry> others;
    for (size_t i = 1; i < options.entries.size(); ++i)
        others.push_back({options.entries[i].name, read_file(options.entries[i].path)});
    const std::vector<uint8_t> archive =
        mx::build_archive(startup, std::move(others), stamp, options.kcode);
    std::vector<uint8_t> joined;
    try {
        joined = join_core(core, archive, options.compress);
    } catch (const PackError& error) {
        throw PackError("core '" + core_path + "': " + error.what());
    }
    write_executable(output, joined);
}

void list(const std::string& path) {
    const std::vector<uint8_t> executable = read_file(path);
    try {
        std::vector<uint8_t> archive = extract_archive(executable);
        std::fputs(list_entries(archive).c_str(), stdout);
    } catch (const PackError& error) {
        throw PackError("'" + path + "': " + error.what());
    }
}

}  // namespace

}  // namespace mxpack

int main(int argc, char** argv) {
    using namespace mxpack;
    PackOptions options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const PackError& error) {
        std::fprintf(stderr, "mxpack: %s\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    try {
        if (!options.list_path.empty())
            list(options.list_path);
        else
            pack(options);
    } catch (const PackError& error) {
        std::fprintf(stderr, "mxpack: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mxpack: out of memory\n");
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
