// Interruptions, lost pages of a mapped folder and the standard
// descriptors, on Linux.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/interruptions.h"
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

std::atomic<const std::string*> interruption_report{nullptr};

// Only async-signal-safe calls: removes the unfinished file, prints the
// report and ends the process.
void end_with(const std::string* report) {
    // Several helper threads reading lost pages at once each take SIGBUS;
    // the report is printed once.
    if (ending.exchange(true)) {
        for (;;) ::pause();
    }
    if (const char* name = unfinished_file.load()) ::unlinkat(unfinished_directory.load(), name, 0);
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
    ::_exit(1);
}

extern "C" void on_lost_bytes(int) { end_with(lost_bytes_report.load()); }

extern "C" void on_interruption(int) { end_with(interruption_report.load()); }

sigset_t interruption_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

sigset_t hold_interruptions_for_now() {
    const sigset_t set = interruption_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
    return before;
}

void let_interruptions_in(const sigset_t& before) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void hold_interruptions() {
    const sigset_t set = interruption_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
    struct sigaction action {};
    action.sa_handler = on_lost_bytes;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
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
    struct sigaction action {};
    action.sa_handler = on_interruption;
    // The other interruptions wait while one is handled.
    action.sa_mask = interruption_signals();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace chronfold::platform
