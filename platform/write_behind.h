// The one way a new file written from its start to its end is sent to the
// disk as it goes, rather than all at the final flush: each window of it,
// once written, goes to the disk without waiting; and where memory is short,
// the pages of the window before the last one, which have had their time to
// go out, leave memory, so that written output does not crowd it.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace chronfold::platform {

inline constexpr std::int64_t write_behind_window = std::int64_t{16} << 20;

struct write_behind {
    bool drop = false;          // the pages behind leave memory
    std::int64_t started = 0;   // the bytes before this are on their way to the disk
    std::int64_t previous = 0;  // where the last window sent begins
    std::int64_t dropped = 0;   // the pages before this are dropped
};

// Writing begins at `at` (what lies before is in the file already); with
// `drop`, the written pages leave memory behind the writer.
write_behind write_behind_from(std::int64_t at, bool drop);

// How far the new file has been written, as the last call of written_up_to
// said, for a progress line on another thread; 0 before any.
std::int64_t new_file_written_so_far();

// Everything of `file` up to `end` is written: a window full of it goes to
// the disk, and with `drop`, the window before the last one leaves memory.
void written_up_to(const new_file& file, write_behind& behind, std::int64_t end);

}  // namespace chronfold::platform
