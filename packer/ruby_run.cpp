// Child processes of the machine's ruby. The report pipe is the only channel back: nothing is
// written to a file.
#include "ruby_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "pack_error.h"
#include "ruby_scripts.h"

// Runs a Ruby script in a child process and collects what it reports through a pipe, along with
// its exit status. run_traced() and run_gem_finder() differ in the script and in the descriptor
// that carries the report; run_ruby() does the rest in a fixed order: spawn, close the parent's
// write end, read to the end, wait.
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
        // The numbers start at 10 so that an end never equals `report_fd`: dup2 onto a different
        // number clears close-on-exec, onto the same one it would not.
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

RubyRun run_ruby(const std::string& ruby, const char* script, const std::vector<std::string>& args,
                 int report_fd) {
    const std::string code = std::string(kRequireFollowerScript) + script;
    Pipe pipe;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.write_end, report_fd);

    // The "--" ends ruby's own options, so an argument such as "-v" reaches the script.
    std::vector<std::string> words{ruby, "-e", code, "--"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into `words`, which must not change before the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int err = posix_spawnp(&pid, ruby.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw PackError("cannot run '" + ruby + "': " + strerror(err));
    // While the parent holds a write end, the read below never sees the end of the pipe.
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
    // Waiting comes after reading, as a child blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw PackError(std::string("waitpid: ") + strerror(errno));
    }
    // Death by signal follows the shell's convention: signal 9 gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

// Descriptor 3 leaves the traced program's standard output free for its own use.
RubyRun run_traced(const std::string& ruby, const std::vector<std::string>& command) {
    return run_ruby(ruby, kTracerScript, command, 3);
}

RubyRun run_gem_finder(const std::string& ruby, const std::vector<std::string>& names) {
    return run_ruby(ruby, kGemFinderScript, names, 1);
}

}  // namespace mxpack
