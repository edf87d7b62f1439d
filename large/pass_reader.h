// Reading a folder's bytes once from the start on while memory is short: a
// folder too large for memory is read so once to cut it and once per pass of
// the output.
//
// Read through the system's cache, every page of the folder would be taken,
// mapped and dropped again on every pass. Where the file system allows, the
// bytes are read past the cache (O_DIRECT) in chunks of 4 MiB into two
// buffers of a chunk and a sixteenth each (8.5 MiB in all, of the 16 MiB
// that a run may take besides its record list), the next chunk on another
// thread while this one is used. Else the mapped bytes are read through a
// window: the system is asked for the bytes a little ahead of the reader
// and told to drop those well behind it, so that only a few steps of
// the folder take memory at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folder/folder.h"
#include "folder/plan.h"
#include "folder/threads.h"
#include "platform/error.h"

namespace chronfold {

struct read_window {
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t next_look = 0;  // where to look ahead again
    std::size_t released = 0;   // the bytes before this are given back
};

constexpr std::size_t read_window_step = std::size_t{8} << 20;

// The reader of the mapped bytes is at `at` now, and goes on from there.
void read_window_at(read_window& window, std::size_t at);

// The reader is done: everything read is given back.
void read_window_done(read_window& window);

// Chunk k of the folder is its bytes from k * chunk on; a buffer holds a
// chunk and the `overlap` bytes after it, so that the records that begin in the
// chunk and end a little after it are read with it (large/plan.h sizes them).
// One of the two buffers of uncached reads.
struct reader_buffer {
    char* bytes = nullptr;
    std::int64_t chunk = -1;  // the chunk it holds, or -1
    std::size_t held = 0;     // how many of its bytes were read
    platform::error_code error = 0;
};

// Where the folder's bytes come from: the buffers of uncached reads, or the
// mapped bytes through the window.
struct folder_reader {
    std::size_t chunk = reader_chunk;
    std::size_t overlap = reader_chunk / 16;
    platform::owned_handle uncached;
    reader_buffer buffers[2];
    int current = 0;     // the buffer in use; the other one is the helper's
    read_window window;  // over the list's bytes, which offsets count from

    std::int64_t wanted = -1;  // the chunk the helper's turn reads
    // Reads the chunk after the current one into the other buffer. Last, so
    // that it is joined before anything it uses goes.
    work_helper helper;
};

// Reads the bytes of `list` past the cache where `uncached` and the folder
// (which must still be `list.source`) allow it; without, or where it
// cannot, through the window. Its buffers take at most an eighth of
// `memory` (plan_reader). `reader` must stay where it is until closed.
void open_reader(folder_reader& reader, const message_list& list, bool uncached,
                 std::size_t memory);
void close_reader(folder_reader& reader);

// Sets `bytes` to the `size` bytes at `from` in the mapped folder, out of a
// buffer where they lie in one. They are asked for in file order, from any
// start on; the last ones asked for stay valid until the next call.
platform::error_code bytes_of(folder_reader& reader, const char* from, std::size_t size,
                              const char*& bytes);

}  // namespace chronfold
