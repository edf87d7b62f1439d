// Interruptions, lost pages of a mapped folder and the standard
// descriptors, on Linux.
//
// Every signal whose default ends the process and that can be caught ends
// the run as an interruption: those that users, other programs and limits
// send (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU from a CPU time limit, SIGIO, SIGPWR,
// SIGSTKFLT and the real-time signals), whoever sends them. The signals of a
// fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) are an
// interruption only where another process sends them; raised by the run
// itself they are a bug, which keeps its crash and core dump, or, SIGBUS on
// the mapped folder, pages lost to another program. SIGPIPE and SIGXFSZ are
// ignored: the write that caused them fails with its error instead.
//
// An interrupted run, once it has cleaned up and reported, ends by the
// signal that interrupted it, as it would have ended without the handler:
// the shell that started it sees the signal, and a loop of runs stops.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/interruptions.h"
#include "platform/linux_interruptions.h"
#include "platform/linux_system.h"

namespace chronfold::platform {

namespace {

// What the SIGBUS handler needs, set before the signal can come.
std::atomic<const std::string*> lost_bytes_report{nullptr};
// The unfinished file's name in its directory, and the directory.
std::atomic<const char*> unfinished_file{nullptr};
std::atomic<int> unfinished_directory{AT_FDCWD};
// The first thread that takes a signal ends the process; the others wait.
std::atomic<bool> ending{false};
// Threads inside a step that hold_interruptions_for_now keeps whole. Only
// the thread in such a step has the signals blocked; a signal taken on
// another thread meanwhile waits for the step to end, so that the file it
// names is removed.
std::atomic<int> steps_held{0};
// Set by hold_interruptions: from then on the run tells what happened
// itself, and a fault signal sent by another process is let go.
std::atomic<bool> held_for_good{false};

std::atomic<const std::string*> interruption_report{nullptr};

// The signals that end a process, whoever sends them; the real-time signals
// come on top.
constexpr int ending_signals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
// The signals of a fault, an interruption only where another process sends
// them.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};

bool is_fault_signal(int signal) {
    for (const int fault : fault_signals) {
        if (signal == fault) return true;
    }
    return false;
}

// What each signal did before the run's handler took it, for a fault of
// the run's own to end the process as it would have (a sanitizer's handler
// included). Written before the handler is set, only read after.
struct sigaction actions_before[NSIG];
bool taken[NSIG] = {};

void remove_unfinished_file() {
    if (const char* name = unfinished_file.load()) ::unlinkat(unfinished_directory.load(), name, 0);
}

void wait_a_moment() {
    const timespec moment{0, 1000000};
    ::nanosleep(&moment, nullptr);
}

// Ends the process by `signal` itself, its handler taken away. Without a
// core dump: the run has cleaned up, there is nothing left to look at.
[[noreturn]] void end_by(int signal) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // The handler runs with the signal blocked.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal);
    ::_exit(1);
}

// Only async-signal-safe calls: removes the unfinished file, prints the
// report and ends the process, by `signal` where that is the interruption,
// with status 1 for lost pages (signal 0). An interruption lets go instead
// where the replace has begun meanwhile.
void end_with(const std::string* report, int signal) {
    const bool interruption = signal != 0;
    // Several helper threads reading lost pages at once each take SIGBUS;
    // the report is printed once. The others wait for the process to end,
    // or for an interruption that let go.
    while (ending.exchange(true)) {
        while (ending.load()) wait_a_moment();
        if (interruption && held_for_good.load()) return;
    }
    // hold_interruptions sets held_for_good and then waits while `ending` is
    // set: either this thread sees the replace begun, or the replace waits
    // for the process to end.
    if (interruption && held_for_good.load()) {
        ending.store(false);
        return;
    }
    while (steps_held.load() > 0) wait_a_moment();
    remove_unfinished_file();
    if (report != nullptr) {
        const char* text = report->data();
        std::size_t left = report->size();
        while (left > 0) {
            const ssize_t n = ::write(1, text, left);
            if (n <= 0) break;
            text += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (interruption) end_by(signal);
    ::_exit(1);
}

// A fault of the run itself: the unfinished file goes, and the signal does
// what it did before, a crash with its core dump. A fault of an instruction
// happens again once the handler returns; a trap, a refused system call or
// a signal raised by the run itself is raised once more.
void crash_as_before(int signal, const siginfo_t* info) {
    remove_unfinished_file();
    ::sigaction(signal, &actions_before[signal], nullptr);
    const bool faults_again = info->si_code > 0 && (signal == SIGSEGV || signal == SIGBUS ||
                                                    signal == SIGILL || signal == SIGFPE);
    if (!faults_again) ::raise(signal);
}

// The interruption that came while they were held for good, taken by a
// thread still alive that let it go; 0 for none.
std::atomic<int> held_off_signal{0};

extern "C" void on_signal(int signal, siginfo_t* info, void*) {
    // kill, sigqueue and tgkill say so in si_code, the system's own signals
    // do not.
    const bool sent = info->si_code <= 0 && info->si_pid != ::getpid();
    if (!is_fault_signal(signal) || sent) {
        // Held for good, the signals wait on the replacing thread; one taken
        // by any other thread still alive is let go, and kept for the end.
        if (!held_for_good.load()) end_with(interruption_report.load(), signal);
        if (held_for_good.load()) held_off_signal.store(signal);
        return;
    }
    if (signal == SIGBUS) {
        if (const std::string* report = lost_bytes_report.load()) end_with(report, 0);
    }
    crash_as_before(signal, info);
}

// Every signal the handler takes; all of them wait while one is handled.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : ending_signals) sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    for (const int signal : fault_signals) sigaddset(&set, signal);
    return set;
}

// The handler for `signal`, set in one call. One that the process was
// started with ignored (nohup, a shell's background job) is given back to
// being ignored: it ends nothing. Not SIGBUS, which lost pages raise
// whatever it was.
void take(int signal) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = handled_signals();
    struct sigaction before {};
    if (::sigaction(signal, &action, &before) != 0) return;
    if (!taken[signal]) {
        actions_before[signal] = before;
        taken[signal] = true;
    }
    if (actions_before[signal].sa_handler == SIG_IGN && signal != SIGBUS) {
        ::sigaction(signal, &actions_before[signal], nullptr);
    }
}

// The signals held off while a step must not be cut in two, and for good
// at the replace. The fault signals are not held for good: pages lost then
// are still told, and a fault is still a crash.
sigset_t interruption_signals(bool with_faults) {
    sigset_t set = handled_signals();
    if (!with_faults) {
        for (const int signal : fault_signals) sigdelset(&set, signal);
    }
    return set;
}

}  // namespace

sigset_t hold_interruptions_for_now() {
    const sigset_t set = interruption_signals(true);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
    steps_held.fetch_add(1);
    return before;
}

void let_interruptions_in(const sigset_t& before) {
    steps_held.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void hold_interruptions() {
    held_for_good.store(true);
    const sigset_t set = interruption_signals(false);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A signal taken on another thread just before ends the process now, or
    // lets go.
    while (ending.load()) wait_a_moment();
}

bool settle_surroundings() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one that is missing.
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null != fd) {
            if (null >= 0) ::close(null);
            return false;
        }
    }
    // Without these the system ends the process at the failed write, after
    // the new file has been made and before the run can clean up or report.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    return true;
}

void report_lost_bytes_as(const std::string* report) {
    lost_bytes_report.store(report);
    take(SIGBUS);
}

void set_unfinished_file(const new_file* file) {
    if (file == nullptr || file->name.empty()) {
        unfinished_file.store(nullptr);
        return;
    }
    unfinished_directory.store(static_cast<int>(file->directory_handle));
    unfinished_file.store(file->name.c_str());
}

void report_interruption_as(const std::string* report) {
    interruption_report.store(report);
    for (const int signal : ending_signals) take(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) take(signal);
    for (const int signal : fault_signals) take(signal);
}

void end_by_an_interruption_held_off() {
    if (!held_for_good.load()) return;
    int signal = held_off_signal.load();
    sigset_t pending;
    if (signal == 0 && ::sigpending(&pending) == 0) {
        const sigset_t held = interruption_signals(false);
        for (int s = 1; s < NSIG && signal == 0; ++s) {
            if (sigismember(&held, s) == 1 && sigismember(&pending, s) == 1 && taken[s]) signal = s;
        }
    }
    if (signal != 0) end_by(signal);
}

}  // namespace chronfold::platform
