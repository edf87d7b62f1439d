// Reading a folder's bytes once from the start on while memory is short.
#include "folder/reading.h"

#include <algorithm>
#include <new>

namespace chronfold {

namespace {

// The aligned allocation in open_reader and the delete in close_reader must use the same
// alignment, so both take it from here.
constexpr std::align_val_t buffer_alignment{files::uncached_alignment};

}  // namespace

void read_window_at(read_window& window, std::size_t at) {
    // Between looks a call costs only this test, which also keeps `size - at` below from wrapping.
    if (at < window.next_look || at >= window.size) return;
    const std::size_t stretch = read_window_stretch;
    files::read_ahead(window.bytes + at, std::min(2 * stretch, window.size - at));
    // With 8 MiB stretches, a reader at 16 MiB drops the first 8 MiB and keeps the stretch just
    // behind it.
    if (at >= window.released + 2 * stretch) {
        files::release_pages(window.bytes + window.released, at - stretch - window.released);
        window.released = at - stretch;
    }
    window.next_look = at + stretch;
}

void read_window_done(read_window& window) {
    // The last look asked for bytes up to one stretch past next_look, so the release reaches that
    // far, capped at the folder's size.
    if (window.next_look > window.released) {
        files::release_pages(
            window.bytes + window.released,
            std::min(window.next_look + read_window_stretch, window.size) - window.released);
    }
    window.next_look = 0;
    window.released = 0;
}

void open_reader(folder_reader& reader, const message_list& list, const char* path) {
    reader.mapped = list.bytes.get();
    reader.window = {list.bytes.get(), list.byte_count};
    // Returning here leaves the buffer null, which is how bytes_of knows to use the window.
    if (path == nullptr || files::open_uncached(path, list.source, reader.uncached) != 0) return;
    reader.buffer =
        static_cast<char*>(::operator new(reader_buffer_size, buffer_alignment, std::nothrow));
    if (reader.buffer == nullptr) {
        files::close_uncached(reader.uncached);
        // Keeps close_reader from closing the handle a second time.
        reader.uncached = -1;
    }
}

void close_reader(folder_reader& reader) {
    if (reader.buffer != nullptr) ::operator delete(reader.buffer, buffer_alignment);
    if (reader.uncached != -1) files::close_uncached(reader.uncached);
    reader.buffer = nullptr;
    reader.uncached = -1;
    // Needed with a buffer too, since pieces too large for it go through the window.
    read_window_done(reader.window);
}

files::error_code bytes_of(folder_reader& reader, const char* from, std::size_t size,
                           const char*& bytes) {
    const std::int64_t offset = from - reader.mapped;
    bytes = from;
    // A read may begin up to one alignment less a byte before `from`, so that room is kept free.
    if (reader.buffer == nullptr || size > reader_buffer_size - files::uncached_alignment) {
        read_window_at(reader.window, static_cast<std::size_t>(offset));
        return 0;
    }
    const auto end = offset + static_cast<std::int64_t>(size);
    if (offset < reader.held_from ||
        end > reader.held_from + static_cast<std::int64_t>(reader.held)) {
        constexpr auto alignment = static_cast<std::int64_t>(files::uncached_alignment);
        // Rounds down: with an alignment of 4096, offset 10000 reads from 8192 and its bytes begin
        // 1808 into the buffer.
        reader.held_from = offset / alignment * alignment;
        if (const files::error_code error =
                files::read_uncached(reader.uncached, reader.held_from, reader.buffer,
                                     reader_buffer_size, reader.held)) {
            // After a failed read nothing in the buffer counts as held, so the next call reads
            // again.
            reader.held = 0;
            return error;
        }
    }
    // A file cut short meanwhile: the mapped bytes say so (the identity check
    // before the replace notices it too).
    if (end <= reader.held_from + static_cast<std::int64_t>(reader.held)) {
        bytes = reader.buffer + (offset - reader.held_from);
    }
    return 0;
}

}  // namespace chronfold
