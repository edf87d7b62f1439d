// Reading a folder's bytes once from the start on while memory is short: a
// folder too large for memory is read so once to cut it and once per pass of
// the output.
//
// Read through the system's cache, every page of the folder would be taken,
// mapped and dropped again on every pass. Where the file system allows, the
// bytes are read past the cache (O_DIRECT) into a buffer instead. Else the
// mapped bytes are read through a window: the system is asked for the bytes a
// little ahead of the reader and told to drop those well behind it, so that
// only a few stretches of the folder take memory at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folder/files.h"
#include "folder/folder.h"

namespace chronfold {

struct read_window {
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t next_look = 0;  // where to look ahead again
    std::size_t released = 0;   // the bytes before this are given back
};

constexpr std::size_t read_window_stretch = std::size_t{8} << 20;

// The reader of the mapped bytes is at `at` now, and goes on from there.
void read_window_at(read_window& window, std::size_t at);

// The reader is done: everything read is given back.
void read_window_done(read_window& window);

// Where the folder's bytes come from: the buffer of uncached reads, or the
// mapped bytes through the window.
struct folder_reader {
    const char* mapped = nullptr;  // the list's bytes
    std::intptr_t uncached = -1;
    char* buffer = nullptr;
    std::int64_t held_from = 0;  // the buffer holds the file's bytes from here
    std::size_t held = 0;        // on, this many
    read_window window;
};

constexpr std::size_t reader_buffer_size = std::size_t{8} << 20;

// Reads the bytes of `list` past the cache where `path` (the folder, which
// must still be `list.source`) allows it; with a null path, or where it
// cannot, through the window.
void open_reader(folder_reader& reader, const message_list& list, const char* path);
void close_reader(folder_reader& reader);

// Sets `bytes` to the `size` bytes at `from` in the mapped folder, out of the
// buffer where they fit in it. They are asked for in file order, from any
// start on; the last ones asked for stay valid until the next call.
files::error_code bytes_of(folder_reader& reader, const char* from, std::size_t size,
                           const char*& bytes);

}  // namespace chronfold
