// mxpack: joins a launcher core and an archive of entries into one executable, or lists the
// entries of a joined executable. All file access is here; the rest works on bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "collect.h"
#include "core_image.h"
#include "entry_plan.h"
#include "mx_archive_format.h"
#include "mx_archive_writer.h"
#include "mx_file.h"
#include "mx_self_path.h"
#include "pack_error.h"
#include "pack_options.h"

namespace mxpack {

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// True when both paths name the same existing file.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// Blocks the usual termination signals while the output is written, so a named temporary file
// is always either renamed or removed; they are delivered when the guard ends. A kill cannot be
// blocked: the unnamed file is what makes that safe.
class SignalGuard {
  public:
    SignalGuard() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&blocked, signal);
        sigprocmask(SIG_BLOCK, &blocked, &saved_);
    }
    ~SignalGuard() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

  private:
    sigset_t saved_;
};

// Writes all of `bytes` to `fd` and makes it mode 0755. Returns "" or the failure's text.
std::string fill(int fd, const std::string& path, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return system_error("cannot write", path);
        done += static_cast<size_t>(put);
    }
    if (fchmod(fd, 0755) != 0) return system_error("cannot write", path);
    return "";
}

// A name for a temporary file beside `path`: its directory, a dot, its base name, ".mxpack-"
// and six characters that `mkstemp` or the caller fills in.
std::string temporary_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".mxpack-XXXXXX";
}

// Gives the complete unnamed file `fd` the name `path`, replacing what is there. A name is
// linked in one step; an existing file is replaced by linking under a temporary name first
// and renaming that over it. Returns 0 or errno.
int link_unnamed(int fd, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return errno;
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int tries = 0; tries < 100; ++tries) {
        std::string temp = temporary_name(path);
        for (size_t i = temp.size() - 6; i < temp.size(); ++i) temp[i] = kLetters[random() % 62];
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        if (rename(temp.c_str(), path.c_str()) == 0) return 0;
        const int err = errno;
        unlink(temp.c_str());
        return err;
    }
    return EEXIST;
}

// Writes `bytes` to `path` (mode 0755) through a file without a name in the same directory,
// which nothing can leave behind, not even a kill; it gets its name once it is complete.
// Returns false, having written nothing, where the file system has no unnamed files (or the
// name cannot be linked); throws PackError for a failure to write.
bool write_unnamed(const std::string& path, const std::vector<uint8_t>& bytes) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    std::string failure = fill(fd, path, bytes);
    if (failure.empty()) {
        const int err = link_unnamed(fd, path);
        if (err == ENOENT || err == EPERM || err == EXDEV) {  // no /proc, or no linking here
            close(fd);
            return false;
        }
        if (err != 0) {
            errno = err;
            failure = system_error("cannot write", path);
        }
    }
    if (close(fd) != 0 && failure.empty()) failure = system_error("cannot write", path);
    if (!failure.empty()) throw PackError(failure);
    return true;
}

// Writes `bytes` to a hidden temporary file beside `path` and renames it to `path`; on any
// failure the temporary file is removed.
void write_named(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string temp = temporary_name(path);
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw PackError(system_error("cannot write", path));
    std::string failure = fill(fd, path, bytes);
    if (close(fd) != 0 && failure.empty()) failure = system_error("cannot write", path);
    if (failure.empty() && rename(temp.c_str(), path.c_str()) != 0)
        failure = system_error("cannot write", path);
    if (!failure.empty()) {
        unlink(temp.c_str());
        throw PackError(failure);
    }
}

// Writes `bytes` to `path` (mode 0755): `path` holds either what it held or all of the new
// bytes, and no temporary file stays, whatever fails.
void write_executable(const std::string& path, const std::vector<uint8_t>& bytes) {
    SignalGuard guard;
    if (!write_unnamed(path, bytes)) write_named(path, bytes);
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
    return path.substr(0, path.rfind('/') + 1) + "mxcore";
}

// One line per entry, as --list EXE prints them, with a tab and the entry's source and origin.
std::string plan_listing(const mx::ArchiveEntry& startup,
                         const std::vector<mx::ArchiveEntry>& others,
                         const std::vector<PlannedEntry>& planned) {
    std::map<std::string, const PlannedEntry*> by_name;
    for (const PlannedEntry& entry : planned) by_name[entry.name] = &entry;
    std::vector<const mx::ArchiveEntry*> ordered{&startup};
    for (size_t i : mx::archive_order(others)) ordered.push_back(&others[i]);
    std::string out;
    for (size_t id = 1; id <= ordered.size(); ++id) {
        const mx::ArchiveEntry& entry = *ordered[id - 1];
        const PlannedEntry& source = *by_name.at(entry.name);
        out += std::to_string(id) + " " + std::to_string(source.kind) + " " +
               std::to_string(entry.data.size()) + " " + entry.name + "\t" + source.source + " (" +
               source.origin + ")\n";
    }
    return out;
}

// Packs what `options` ask for; returns the exit status.
int pack(const PackOptions& options) {
    // What needs no input is checked before a traced program is run for nothing.
    std::string core_path;
    std::vector<uint8_t> core;
    uint32_t stamp = 0;
    if (!options.list_plan) {
        core_path = options.core.empty() ? default_core() : options.core;
        stamp = time_stamp();
        core = read_file(core_path);
    }
    int failed_status = 0;
    EntryPlan plan;
    try {
        plan = collect_entries(options, failed_status);
    } catch (const PackError& error) {
        if (failed_status == 0) throw;
        std::fprintf(stderr, "mxpack: %s\n", error.what());
        return failed_status;
    }
    const std::vector<PlannedEntry>& planned = plan.entries();
    const std::string output =
        options.output.empty() ? default_output_name(planned.front().name) : options.output;
    if (!options.list_plan) {
        if (same_file(output, core_path))
            throw PackError("the output '" + output + "' would replace the core");
        for (const PlannedEntry& entry : planned) {
            if (entry.kind != mx::kEntryLoadPath && same_file(output, entry.source))
                throw PackError("the output '" + output + "' would replace the input '" +
                                entry.source + "'");
        }
    }

    mx::ArchiveEntry startup{planned.front().name, read_file(planned.front().source),
                             planned.front().kind};
    std::vector<mx::ArchiveEntry> others;
    for (size_t i = 1; i < planned.size(); ++i) {
        const PlannedEntry& entry = planned[i];
        others.push_back(
            {entry.name,
             entry.kind == mx::kEntryLoadPath ? std::vector<uint8_t>() : read_file(entry.source),
             entry.kind});
    }
    if (options.list_plan) {
        // The same checks as writing, so that a listing that succeeds packs.
        mx::build_archive(startup, others, 0, options.kcode);
        std::fputs(plan_listing(startup, others, planned).c_str(), stdout);
        return 0;
    }
    const std::vector<uint8_t> archive =
        mx::build_archive(startup, std::move(others), stamp, options.kcode);
    std::vector<uint8_t> joined;
    try {
        joined = join_core(core, archive, options.compress);
    } catch (const PackError& error) {
        throw PackError("core '" + core_path + "': " + error.what());
    }
    write_executable(output, joined);
    return 0;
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
        if (!options.list_path.empty()) {
            list(options.list_path);
        } else {
            const int status = pack(options);
            if (status != 0) return status;
        }
    } catch (const PackError& error) {
        std::fprintf(stderr, "mxpack: %s\n", error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mxpack: out of memory\n");
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
