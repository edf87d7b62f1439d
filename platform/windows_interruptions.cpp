// Ctrl-C and its kin, and the standard handles, on Windows.
// After windows.h, which it needs.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/interruptions.h"
#include "platform/windows_system.h"

namespace chronfold::platform {

namespace {

// The finished new file, for an interruption to remove.
std::atomic<const char*> unfinished{nullptr};

// The console's control handler runs on a thread of its own; this lock
// keeps it from ending the process while the names are moved.
std::mutex interruption_lock;
bool interruptions_held_for_good = false;
// Ctrl-C or its kin while they were held for good, for the end of the run.
std::atomic<bool> held_off{false};
std::atomic<const std::string*> interruption_report{nullptr};

}  // namespace

void hold_interruptions() {
    const std::lock_guard<std::mutex> held(interruption_lock);
    interruptions_held_for_good = true;
    unfinished.store(nullptr);
}

namespace {

BOOL WINAPI on_interruption(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    const std::lock_guard<std::mutex> held(interruption_lock);
    if (interruptions_held_for_good) {
        held_off.store(true);
        return TRUE;  // the run finishes with its own report
    }
    // An unfinished file marked for deletion goes with the process; a
    // finished one is removed here.
    if (const char* path = unfinished.load()) ::DeleteFileW(wide(path).c_str());
    if (const std::string* report = interruption_report.load()) {
        write_text(standard_output(), *report);
    }
    // The status the system's own handler ends the process with, which cmd
    // and scripts take for an interruption (a batch file asks whether to
    // stop).
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void report_interruption_as(const std::string* report) {
    interruption_report.store(report);
    ::SetConsoleCtrlHandler(on_interruption, TRUE);
}

void report_lost_bytes_as(const std::string*) {
    // Windows refuses to cut a mapped file short (ERROR_USER_MAPPED_FILE),
    // so the mapped bytes cannot get lost under a run.
}

void set_unfinished_file(const new_file* file) {
    unfinished.store(file == nullptr || file->path.empty() ? nullptr : file->path.c_str());
}

bool settle_surroundings() {
    // A missing standard handle stays missing: reports then go nowhere, and
    // no file the run opens ever takes its place.
    return true;
}

void end_by_an_interruption_held_off() {
    if (held_off.load()) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace chronfold::platform
