// The progress line of a long run: where standard output is a terminal and
// the run has lasted a second, one line that says which phase the run is in
// and how long it has taken, with the share of the new file written while
// it is written, rewritten in place and erased before each report, so that
// the reports stay as they are. Elsewhere nothing more is printed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace chronfold {

enum class run_phase { reading, sorting, writing };

struct progress_line {
    progress_line() = default;
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line();

    std::thread drawer;
    std::condition_variable wake;
    bool stop = false;  // under the report lock
    run_phase phase = run_phase::reading;
    const char* program = "chronfold";
    std::int64_t total = 0;  // the new file's size when whole
};

// Starts the line of `program` for a run whose new file will hold `total`
// bytes, where standard output is a terminal.
void start_progress(progress_line& line, const char* program, std::int64_t total);

// Where standard output is a terminal, what erases a progress line of any
// length, for a report written without the report lock (the interruption
// report, from a signal handler); else nothing.
std::string progress_erasure();

// The phase the run is in from now on.
void set_phase(progress_line& line, run_phase phase);

// Held while a report is written: the line is erased first, and is not
// drawn again until the report is out.
std::unique_lock<std::mutex> progress_held_for_report();

}  // namespace chronfold
