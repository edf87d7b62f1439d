// Reports to standard output.
#pragma once

#include <cstdint>
#include <string_view>

namespace chronfold::platform {

// How write_text wrote: as UTF-16 to a console, or as the text's own bytes.
enum class text_way { console, bytes, failed };

// Writes `text` (UTF-8) to the standard output or error handle `handle`
// (from standard_output()) at once, without buffering. On Windows, where the
// handle is a console, the text goes as UTF-16 through WriteConsoleW, so that
// a path's letters show whatever the console's code page; to a file or pipe
// it goes as the console would show it, in the console's code page (the
// system's OEM one without a console) with CR LF line ends, as cmd writes
// its own lines. On Linux it goes as its UTF-8 bytes.
text_way write_text(std::intptr_t handle, std::string_view text);
std::intptr_t standard_output();

// Whether `handle` is a terminal (a console on Windows), where control
// characters act instead of showing.
bool is_terminal(std::intptr_t handle);

}  // namespace chronfold::platform
