// Reading a folder's mapped bytes once from the start on while memory is
// short: the system is asked for the bytes a little ahead of the reader and
// told to drop those well behind it, so that only a few stretches of the
// folder take memory at a time, and the reader seldom waits for the disk.
#pragma once

#include <algorithm>
#include <cstddef>

#include "folder/files.h"

namespace chronfold {

struct read_window {
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t next_look = 0;  // where to look ahead again
    std::size_t released = 0;   // the bytes before this are given back
};

constexpr std::size_t read_window_stretch = std::size_t{8} << 20;

// The reader is at `at` now, and goes on from there.
inline void read_window_at(read_window& window, std::size_t at) {
    if (at < window.next_look || at >= window.size) return;
    const std::size_t stretch = read_window_stretch;
    files::read_ahead(window.bytes + at, std::min(2 * stretch, window.size - at));
    if (at >= window.released + 2 * stretch) {
        files::release_pages(window.bytes + window.released, at - stretch - window.released);
        window.released = at - stretch;
    }
    window.next_look = at + stretch;
}

// The reader is done: everything read is given back.
inline void read_window_done(read_window& window) {
    if (window.next_look > window.released) {
        files::release_pages(
            window.bytes + window.released,
            std::min(window.next_look + read_window_stretch, window.size) - window.released);
    }
    window.next_look = 0;
    window.released = 0;
}

}  // namespace chronfold
