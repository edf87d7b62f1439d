// Helpers shared by the tests: folder records, files, scratch directories and
// running the built programs as a user would.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace chronfold::testing {

inline std::string length_field(std::int32_t length) {
    const auto raw = static_cast<std::uint32_t>(length);
    return {static_cast<char>(raw & 0xff), static_cast<char>(raw >> 8 & 0xff),
            static_cast<char>(raw >> 16 & 0xff), static_cast<char>(raw >> 24 & 0xff)};
}

// One folder record: the length field and the message bytes.
inline std::string record(const std::string& body) {
    return length_field(static_cast<std::int32_t>(body.size())) + body;
}

// The message bytes of each complete record of a folder file.
inline std::vector<std::string> records_of(const std::string& folder) {
    std::vector<std::string> records;
    std::size_t at = 0;
    while (folder.size() - at >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(folder.data() + at);
        const std::uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
        if (n > folder.size() - at - 4) break;
        records.push_back(folder.substr(at + 4, n));
        at += 4 + n;
    }
    return records;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0) bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    ::close(fd);
    return bytes;
}

// Whether the file holds exactly `bytes`; compared through a mapping, which
// for large files is much cheaper than reading them into a string.
inline bool file_holds(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == bytes.size();
    if (same && !bytes.empty()) {
        void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        same = mapped != MAP_FAILED && std::memcmp(mapped, bytes.data(), bytes.size()) == 0;
        if (mapped != MAP_FAILED) ::munmap(mapped, bytes.size());
    }
    ::close(fd);
    return same;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void remove_tree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        for (const std::string& name : directory_entries(path)) remove_tree(path + "/" + name);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// A scratch directory for one test, removed with everything in it afterwards.
class scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/chronfold-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

struct program_run {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    long peak_kib = 0;  // the child's peak resident memory
};

struct run_options {
    // Applied in the child before exec, such as a file-size limit.
    std::function<void()> in_child;
    // Called with each piece of standard output as it arrives, with the pid.
    std::function<void(const std::string& out_so_far, pid_t pid)> on_output;
};

inline program_run run_program(const std::vector<std::string>& argv,
                               const run_options& options = {}) {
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
        if (options.in_child) options.in_child();
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    program_run result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (pollfd& p : fds) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open_fds;
                continue;
            }
            std::string& into = &p == &fds[0] ? result.out : result.err;
            into.append(chunk, static_cast<std::size_t>(n));
            if (&into == &result.out && options.on_output) options.on_output(result.out, pid);
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

}  // namespace chronfold::testing
