// Running the built programs as a user would, for the tests: fork and exec on
// POSIX systems (process_posix.cpp), CreateProcessW on Windows
// (process_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace chronfold::testing {

// A process id on POSIX systems, a process handle on Windows.
using process_id = std::intptr_t;

struct program_run {
    int status = -1;  // exit status, or 128 + signal
    int signal = 0;   // POSIX only: the signal that ended the process, or 0
    std::string out;
    std::string err;
    long peak_kib = 0;  // the child's peak resident memory; 0 where unknown
};

struct run_options {
    // POSIX only: applied in the child before exec, such as a file-size limit.
    std::function<void()> in_child;
    // Called with each piece of standard output as it arrives.
    std::function<void(const std::string& out_so_far, process_id process)> on_output;
    // The child's current directory; empty for this process's.
    std::string working_directory;
    // Called once the child has started.
    std::function<void(process_id process)> on_start;
};

// Runs argv[0] with the words argv[1]...; returns when it has ended.
program_run run_program(const std::vector<std::string>& argv, const run_options& options = {});

// Starts a program with its output thrown away, for a test that kills it.
process_id start_quiet_program(const std::vector<std::string>& argv);

// Whether files made in `directory` can have no name until they are whole
// (Linux's O_TMPFILE), or are deleted by the system when their process dies
// (Windows): then a killed run leaves nothing unfinished behind.
bool unfinished_files_vanish(const std::string& directory);

// Kills a started program at once (SIGKILL, TerminateProcess) and waits for
// it to end.
void kill_program(process_id process);

// A report (UTF-8) as a run writes it to a pipe, its lines' ends aside:
// on Windows in the console's code page (the OEM one without a console),
// a letter that it lacks as '?'; elsewhere as it is.
std::string as_piped_report(const std::string& text);

}  // namespace chronfold::testing
