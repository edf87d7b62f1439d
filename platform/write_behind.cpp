// Sending a new file to the disk behind its writer (write_behind.h).
#include "platform/write_behind.h"

#include <atomic>
#include <cstdint>

#include "platform/files.h"

namespace chronfold::platform {

// All three marks start at `at`, so the bytes before it are neither sent nor dropped from here.
write_behind write_behind_from(std::int64_t at, bool drop) { return {drop, at, at, at}; }

namespace {

std::atomic<std::int64_t> written_so_far{0};

}  // namespace

std::int64_t new_file_written_so_far() { return written_so_far.load(std::memory_order_relaxed); }

void written_up_to(const new_file& file, write_behind& behind, std::int64_t end) {
    written_so_far.store(end, std::memory_order_relaxed);
    if (end - behind.started < write_behind_window) return;
    start_writeback(file, behind.started, end - behind.started);
    // With calls at 16, 32 and 48 MiB from 0, the first drop comes at 48 and covers 0 to 16; the
    // window from 16 to 32, sent one call earlier, stays in memory.
    if (behind.drop && behind.previous > behind.dropped) {
        drop_written(file, behind.dropped, behind.previous - behind.dropped);
        behind.dropped = behind.previous;
    }
    behind.previous = behind.started;
    behind.started = end;
}

}  // namespace chronfold::platform
