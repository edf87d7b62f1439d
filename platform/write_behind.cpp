// Sending a new file to the disk behind its writer (write_behind.h).
#include "platform/write_behind.h"

#include <cstdint>

#include "platform/files.h"

namespace chronfold::platform {

// All three marks start at `at`, so nothing before it is sent or dropped.
write_behind write_behind_from(std::int64_t at, bool drop) { return {drop, at, at, at}; }

void written_up_to(const new_file& file, write_behind& behind, std::int64_t end) {
    if (end - behind.started < write_behind_window) return;
    start_writeback(file, behind.started, end - behind.started);
    // With calls at 16, 32 and 48 MiB from 0, the third is the first to drop: it sends 32 to 48
    // and drops 0 to 16.
    if (behind.drop && behind.previous > behind.dropped) {
        drop_written(file, behind.dropped, behind.previous - behind.dropped);
        behind.dropped = behind.previous;
    }
    behind.previous = behind.started;
    behind.started = end;
}

}  // namespace chronfold::platform
