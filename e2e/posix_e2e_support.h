// What the POSIX-only tests of whole runs share: interrupting runs with
// signals, and where strace is.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"

namespace chronfold::testing {

// Holds or fails a run's system calls as the world would (strace's fault
// injection).
inline constexpr const char* strace_binary = "/usr/bin/strace";

#if defined(__SANITIZE_ADDRESS__)
// The leak check at the end of a sanitized run fails under ptrace, and the
// sanitizer's shadow memory is more than an address-space limit allows.
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Why a run under strace cannot be judged here, or nothing.
inline std::string why_not_traced() {
    if (sanitized) return "the sanitizer's leak check fails under strace";
    if (!exists(strace_binary)) return "strace is not installed";
    return {};
}

// The process that strace (`tracer`) runs, its child by then; 0 where it is
// not found.
inline long traced_run(process_id tracer) {
    const std::string children =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    return exists(children) ? std::atol(read_file(children).c_str()) : 0;
}

// Sends `signal` to the run under strace, strace's child by then.
inline void send_to_run(process_id tracer, int signal) {
    const long run = traced_run(tracer);
    ASSERT_GT(run, 0) << "the run is not found";
    ::kill(static_cast<pid_t>(run), signal);
}

// Which call of `call` a run of `program` on a copy of `folder` makes with
// `arguments` in its trace, counted from 1; 0 where it makes none.
inline int call_number(const std::string& program, const std::string& folder,
                       const std::string& call, const std::string& arguments) {
    const std::string apart = folder + ".apart";
    make_directory(apart);
    write_file(apart + "/f", read_file(folder));
    const std::vector<std::string> argv = {program, apart + "/f"};
    const std::string trace = apart + "/trace";
    std::vector<std::string> traced = {strace_binary, "-qq", "-e", "trace=" + call, "-o", trace};
    traced.insert(traced.end(), argv.begin(), argv.end());
    run_program(traced);
    std::istringstream lines(read_file(trace));
    remove_tree(apart);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(call + "(", 0) != 0) continue;
        ++number;
        if (line.find(arguments) != std::string::npos) return number;
    }
    return 0;
}

// A system call, held at its call number `when` (1 the first).
struct held_call {
    const char* call;
    int when;
};

// Runs `argv` (chronfold and its folder, maybe behind another program) under
// strace with `held` held for 1.5 s, and does `meanwhile` (given strace's
// process) half a second after the run has printed `after` (by default its
// report of the sort), while that call waits. `in_child` is done in
// strace's process before it starts, and so goes to the run too; `faults`
// are more of strace's injections ("linkat:error=EPERM:when=2").
inline program_run run_with_call_held(const std::vector<std::string>& argv, const held_call& held,
                                      const std::function<void(process_id)>& meanwhile,
                                      const std::function<void()>& in_child = {},
                                      const std::vector<std::string>& faults = {},
                                      const std::string& after = "Messages sortedon date\n") {
    run_options options;
    options.in_child = in_child;
    bool done = false;
    options.on_output = [&](const std::string& out, process_id tracer) {
        if (done || out.find(after) == std::string::npos) return;
        done = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        meanwhile(tracer);
    };
    std::vector<std::string> traced = {
        strace_binary,
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "inject=" + std::string(held.call) +
            ":delay_enter=1500000:when=" + std::to_string(held.when)};
    for (const std::string& fault : faults) {
        traced.push_back("-e");
        traced.push_back("inject=" + fault);
    }
    traced.insert(traced.end(), argv.begin(), argv.end());
    program_run r = run_program(traced, options);
    EXPECT_TRUE(done) << "the run never reported its sort: " << r.out << r.err;
    return r;
}

// Whether two paths name one file: hard links of each other.
inline bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Sends SIGINT, SIGTERM, SIGHUP and the other kinds of fatal signal (a
// core-dumping one, a CPU time limit's, a real-time one and a fault signal
// sent by another process) in turn to runs of chronfold on the folder
// `name` in `where`, at `rounds` random moments within `span`, the folder
// holding `original` before each run; `sorted` is what a whole run makes
// of it. Each run ends by its signal, with the interruption report and the
// folder as it was, or, interrupted once the replace had begun, with its
// normal report (and then by its signal), or it was never interrupted.
// Returns the number of runs interrupted.
inline int interrupt_at_random_moments(const std::string& where, const std::string& name,
                                       const std::string& original, const std::string& sorted,
                                       std::chrono::microseconds span, int rounds,
                                       std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::string folder = where + "/" + name;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer takes a SIGSEGV that arrives while it starts, before
    // main, for a crash of its own, and can hang in its report: it is sent
    // SIGALRM there instead.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGXCPU, SIGRTMIN, SIGALRM};
#else
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGQUIT, SIGXCPU, SIGRTMIN, SIGSEGV};
#endif
    const int kinds = static_cast<int>(std::size(signals));
    int interrupted = 0, finished = 0, before_main = 0;
    for (int round = 0; round < rounds; ++round) {
        const int signal = signals[round % kinds];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal));
        write_file(folder, original);
        const auto delay =
            std::chrono::microseconds(random() % static_cast<std::uint64_t>(span.count()));
        std::thread sender;
        run_options options;
        options.on_start = [&](process_id process) {
            sender = std::thread([process, delay, signal] {
                std::this_thread::sleep_for(delay);
                ::kill(static_cast<pid_t>(process), signal);
            });
        };
        const program_run r = chronfold({folder}, options);
        sender.join();
        const bool sorted_whole = r.out == success_text(folder);
        if (r.signal == signal && !r.out.empty() && !sorted_whole) {
            const std::string report =
                "Sorting of folder " + folder + " was interrupted, folder is left unchanged\n";
            EXPECT_GE(r.out.size(), report.size()) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
            EXPECT_TRUE(file_holds(folder, original));
            EXPECT_EQ(directory_entries(where), std::vector<std::string>{name});
            ++interrupted;
        } else if (r.signal == signal && !sorted_whole) {
            // The signal came before the program could take it (in the
            // dynamic loader): nothing was done.
            EXPECT_TRUE(file_holds(folder, original));
            EXPECT_EQ(directory_entries(where), std::vector<std::string>{name});
            ++before_main;
        } else {
            // Sorted whole: the signal came once the replace had begun, and
            // ended the run after its report, or came after the run.
            EXPECT_TRUE(r.status == 0 || r.signal == signal) << "status " << r.status;
            EXPECT_EQ(r.out, success_text(folder));
            EXPECT_TRUE(file_holds(folder, sorted));
            EXPECT_TRUE(file_holds(folder + ".old", original));
            EXPECT_EQ(directory_entries(where), (std::vector<std::string>{name, name + ".old"}));
            remove_file(folder + ".old");
            ++finished;
        }
    }
    std::cout << "[ interrupts ] interrupted " << interrupted << ", finished " << finished
              << ", before the program could take the signal " << before_main << "\n";
    return interrupted;
}

}  // namespace chronfold::testing
