// Running programs for the tests on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/process.h"

namespace chronfold::testing {

namespace {

// Children are started by fork and exec. run_program drains both pipes to their end and only then
// reaps the child, for its status and peak memory. start_quiet_program returns without waiting, so
// its process is left for kill_program to end and reap. execv comes back only when it fails, and
// the child then leaves by _exit with 127.
[[noreturn]] void exec_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

}  // namespace

program_run run_program(const std::vector<std::string>& argv, const run_options& options) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // A relative argv[0] is looked up from the new directory, since exec comes after this.
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
            ::_exit(126);
        }
        if (options.in_child) options.in_child();
        exec_program(argv);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (options.on_start) options.on_start(pid);
    program_run result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    // Both pipes are waited on together: read one after the other, a child blocked on the full
    // second pipe would never end the first.
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (pollfd& p : fds) {
            // POLLHUP can come without POLLIN once the writers are gone; the read then returns 0
            // and closes the pipe.
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(p.fd);
                // poll ignores a negative descriptor, so the other pipe can still be waited on.
                p.fd = -1;
                --open_fds;
                continue;
            }
            std::string& into = &p == &fds[0] ? result.out : result.err;
            into.append(chunk, static_cast<std::size_t>(n));
            // The child is not yet reaped here, so the callback may signal pid without hitting a
            // reused id.
            if (&into == &result.out && options.on_output) options.on_output(result.out, pid);
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // A child ended by SIGKILL (9) gives status 137 and signal 9; one that exits with 137 itself
    // gives signal 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.peak_kib = usage.ru_maxrss;
    return result;
}

process_id start_quiet_program(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        exec_program(argv);
    }
    return pid;
}

bool unfinished_files_vanish(const std::string& directory) {
#ifdef O_TMPFILE
    // The probe file has no name, so closing it leaves nothing in the directory.
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
#else
    static_cast<void>(directory);
    return false;
#endif
}

void kill_program(process_id process) {
    ::kill(static_cast<pid_t>(process), SIGKILL);
    ::waitpid(static_cast<pid_t>(process), nullptr, 0);
}

std::string as_piped_report(const std::string& text) { return text; }

}  // namespace chronfold::testing
