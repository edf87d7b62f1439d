// The progress line on a terminal (progress.h).
#include "driver/progress.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "platform/console.h"
#include "platform/write_behind.h"

namespace chronfold {

namespace {

// The line is never wider than this, so that a terminal of 80 columns never
// wraps it, and one erasure of this width takes away any of them.
constexpr std::size_t widest = 72;

// Held while the line or a report is written.
std::mutex report_mutex;
// Under report_mutex: the width of the line on the terminal, 0 where none.
std::size_t shown_width = 0;

// What takes a line of `width` away: back to its start, spaces over it, and
// back again.
std::string erasure(std::size_t width) {
    std::string blank(width + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    return blank;
}

void erase_held() {
    if (shown_width == 0) return;
    platform::write_text(platform::standard_output(), erasure(shown_width));
    shown_width = 0;
}

void draw_held(const progress_line& line, long seconds) {
    char text[widest + 1];
    const std::int64_t written = platform::new_file_written_so_far();
    int size = 0;
    switch (line.phase) {
        case run_phase::reading:
            size = std::snprintf(text, sizeof text, "%s: reading the folder, %ld s", line.program,
                                 seconds);
            break;
        case run_phase::sorting:
            size = std::snprintf(text, sizeof text, "%s: sorting, %ld s", line.program, seconds);
            break;
        case run_phase::writing:
            if (line.total > 0 && written > 0) {
                const long share =
                    static_cast<long>(std::min<std::int64_t>(99, written * 100 / line.total));
                size = std::snprintf(text, sizeof text, "%s: writing the new folder, %ld%%, %ld s",
                                     line.program, share, seconds);
            } else {
                size = std::snprintf(text, sizeof text, "%s: writing the new folder, %ld s",
                                     line.program, seconds);
            }
            break;
    }
    if (size <= 0) return;
    const auto width = std::min<std::size_t>(static_cast<std::size_t>(size), widest);
    std::string shown = "\r";
    shown.append(text, width);
    // What is left of a longer line before it.
    if (shown_width > width) shown.append(shown_width - width, ' ');
    platform::write_text(platform::standard_output(), shown);
    shown_width = std::max(shown_width, width);
}

void draw(progress_line& line) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    std::unique_lock<std::mutex> lock(report_mutex);
    // A run shorter than a second shows nothing.
    if (line.wake.wait_for(lock, seconds(1), [&line] { return line.stop; })) return;
    do {
        draw_held(line,
                  static_cast<long>(duration_cast<seconds>(steady_clock::now() - start).count()));
    } while (!line.wake.wait_for(lock, milliseconds(250), [&line] { return line.stop; }));
}

}  // namespace

progress_line::~progress_line() {
    if (!drawer.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(report_mutex);
        stop = true;
    }
    wake.notify_all();
    drawer.join();
    const std::lock_guard<std::mutex> lock(report_mutex);
    erase_held();
}

void start_progress(progress_line& line, const char* program, std::int64_t total) {
    if (!platform::is_terminal(platform::standard_output())) return;
    line.program = program;
    line.total = total;
    try {
        line.drawer = std::thread([&line] { draw(line); });
    } catch (const std::system_error&) {
        // No thread to be had: the run goes on without its line.
    }
}

void set_phase(progress_line& line, run_phase phase) {
    const std::lock_guard<std::mutex> lock(report_mutex);
    line.phase = phase;
}

std::unique_lock<std::mutex> progress_held_for_report() {
    std::unique_lock<std::mutex> lock(report_mutex);
    erase_held();
    return lock;
}

std::string progress_erasure() {
    if (!platform::is_terminal(platform::standard_output())) return {};
    return erasure(widest);
}

}  // namespace chronfold
