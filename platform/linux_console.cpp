// Reports to standard output on Linux: the bytes as they are.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/console.h"

namespace chronfold::platform {

// Empty text succeeds without a system call; a failure may come after part of the text is already
// out.
text_way write_text(std::intptr_t handle, std::string_view text) {
    const int fd = static_cast<int>(handle);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero fails too, since retrying a write that takes nothing could loop forever.
        if (n <= 0) return text_way::failed;
        // After 3 of 10 bytes, the next write starts at the fourth.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text_way::bytes;
}

std::intptr_t standard_output() { return STDOUT_FILENO; }

// A closed descriptor counts as no terminal.
bool is_terminal(std::intptr_t handle) { return ::isatty(static_cast<int>(handle)) == 1; }

}  // namespace chronfold::platform
