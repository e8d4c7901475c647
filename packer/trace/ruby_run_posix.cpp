// Child processes of the machine's ruby. The report pipe is the channel back; only the Ruby
// processes that a traced program starts report through files, in a directory of mxpack's own
// that is gone when the run is over.
#include "ruby_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mx_file.h"
#include "pack_error.h"
#include "ruby_scripts.h"

extern char** environ;

namespace mxpack {

namespace {

// A pipe whose ends lie above the descriptors a child is given, closed on exec.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw PackError(std::string("pipe: ") + strerror(errno));
        read_end = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
        write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[0]);
        close(fds[1]);
        if (read_end < 0 || write_end < 0) {
            close_both();
            throw PackError(std::string("pipe: ") + strerror(errno));
        }
    }
    ~Pipe() { close_both(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    void close_both() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
        close_write();
    }
};

// A directory below TMPDIR (or /tmp) for the reports of a traced program's Ruby children, with
// the child tracer in it; removed with everything in it when the run is over. Its path goes
// into RUBYOPT, which splits at white space, so a TMPDIR that holds any is passed over.
class ChildReports {
  public:
    ChildReports() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
        if (std::any_of(base.begin(), base.end(),
                        [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
            base = "/tmp";
        std::string templ = base + "/mxpack-trace-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            throw PackError("cannot make a directory in '" + base + "': " + strerror(errno));
        dir_ = templ;
        tracer_ = dir_ + "/child_tracer.rb";
        const std::string code = std::string(kRequireFollowerScript) + kChildTracerScript;
        const int fd = open(tracer_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool written = fd >= 0;
        for (size_t done = 0; written && done < code.size();) {
            const ssize_t put = write(fd, code.data() + done, code.size() - done);
            if (put < 0 && errno == EINTR) continue;
            written = put > 0;
            if (written) done += static_cast<size_t>(put);
        }
        const int err = errno;
        if (fd >= 0 && close(fd) != 0 && written) written = false;
        if (!written) {
            remove_all();
            throw PackError("cannot write '" + tracer_ + "': " + strerror(err));
        }
    }
    ~ChildReports() { remove_all(); }
    ChildReports(const ChildReports&) = delete;
    ChildReports& operator=(const ChildReports&) = delete;

    const std::string& tracer() const { return tracer_; }

    // The finished reports ("PID.report"), in the order of their names.
    std::vector<std::string> read() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(dir_.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.size() > 7 && name.compare(name.size() - 7, 7, ".report") == 0)
                    names.push_back(name);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> reports;
        for (const std::string& name : names) {
            std::vector<uint8_t> bytes;
            if (mx::read_whole_file((dir_ + "/" + name).c_str(), bytes, nullptr) == 0)
                reports.emplace_back(bytes.begin(), bytes.end());
        }
        return reports;
    }

  private:
    // Only regular files are ever made here; a child still running may add one while this
    // runs, which the second pass takes.
    void remove_all() {
        for (int pass = 0; pass < 2 && !dir_.empty(); ++pass) {
            if (DIR* dir = opendir(dir_.c_str())) {
                while (const dirent* entry = readdir(dir)) {
                    const std::string name = entry->d_name;
                    if (name != "." && name != "..") unlink((dir_ + "/" + name).c_str());
                }
                closedir(dir);
            }
            if (rmdir(dir_.c_str()) == 0) dir_.clear();
        }
    }

    std::string dir_;
    std::string tracer_;
};

RubyRun run_ruby(const std::string& ruby, const char* script, const std::vector<std::string>& args,
                 int report_fd) {
    const std::string code = std::string(kRequireFollowerScript) + script;
    Pipe pipe;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.write_end, report_fd);

    std::vector<std::string> words{ruby, "-e", code, "--"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int err = posix_spawnp(&pid, ruby.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw PackError("cannot run '" + ruby + "': " + strerror(err));
    pipe.close_write();

    RubyRun run;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(pipe.read_end, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.report.append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw PackError(std::string("waitpid: ") + strerror(errno));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

RubyRun run_traced(const std::string& ruby, const std::vector<std::string>& command) {
    ChildReports children;
    std::vector<std::string> args{children.tracer()};
    args.insert(args.end(), command.begin(), command.end());
    RubyRun run = run_ruby(ruby, kTracerScript, args, 3);
    run.child_reports = children.read();
    return run;
}

RubyRun run_gem_finder(const std::string& ruby, const std::vector<std::string>& names) {
    return run_ruby(ruby, kGemFinderScript, names, 1);
}

}  // namespace mxpack
