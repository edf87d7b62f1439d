// Reading a folder's bytes once from the start on while memory is short.
#include "large/pass_reader.h"

#include <algorithm>
#include <new>

#include "folder/plan.h"
#include "folder/threads.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace chronfold {

namespace {

constexpr std::align_val_t buffer_alignment{platform::uncached_alignment};

std::size_t buffer_size(const folder_reader& reader) { return reader.chunk + reader.overlap; }

void fill(folder_reader& reader, reader_buffer& buffer, std::int64_t chunk) {
    buffer.error =
        platform::read_uncached(reader.uncached, chunk * static_cast<std::int64_t>(reader.chunk),
                                buffer.bytes, buffer_size(reader), buffer.held);
    buffer.chunk = chunk;
}

// The buffer that holds `chunk`, made the current one.
reader_buffer& buffer_of(folder_reader& reader, std::int64_t chunk) {
    if (reader.buffers[reader.current].chunk == chunk) return reader.buffers[reader.current];
    wait_for_turn(reader.helper);
    reader.current = 1 - reader.current;
    reader_buffer& buffer = reader.buffers[reader.current];
    if (buffer.chunk != chunk || buffer.error != 0) fill(reader, buffer, chunk);
    // The next chunk comes in while this one is used.
    const std::int64_t next = chunk + 1;
    if (has_thread(reader.helper) && next * static_cast<std::int64_t>(reader.chunk) <
                                         static_cast<std::int64_t>(reader.window.size)) {
        reader.buffers[1 - reader.current].chunk = -1;
        reader.wanted = next;
        hand_over(reader.helper);
    }
    return buffer;
}

}  // namespace

void read_window_at(read_window& window, std::size_t at) {
    if (at < window.next_look || at >= window.size) return;
    const std::size_t step = read_window_step;
    platform::read_ahead(window.bytes + at, std::min(2 * step, window.size - at));
    if (at >= window.released + 2 * step) {
        platform::release_pages(window.bytes + window.released, at - step - window.released);
        window.released = at - step;
    }
    window.next_look = at + step;
}

void read_window_done(read_window& window) {
    if (window.next_look > window.released) {
        platform::release_pages(
            window.bytes + window.released,
            std::min(window.next_look + read_window_step, window.size) - window.released);
    }
    window.next_look = 0;
    window.released = 0;
}

void open_reader(folder_reader& reader, const message_list& list, bool uncached,
                 std::size_t memory) {
    const reader_shape shape = plan_reader(memory);
    reader.chunk = shape.chunk;
    reader.overlap = shape.overlap;
    reader.window = {list.bytes.get(), list.byte_count};
    if (!uncached || platform::open_uncached(list.place, list.source, reader.uncached) != 0) return;
    for (reader_buffer& buffer : reader.buffers) {
        buffer.bytes =
            static_cast<char*>(::operator new(buffer_size(reader), buffer_alignment, std::nothrow));
    }
    if (reader.buffers[0].bytes == nullptr || reader.buffers[1].bytes == nullptr) {
        close_reader(reader);
        return;
    }
    // Without a helper each chunk is read when it is wanted.
    start_helper(reader.helper,
                 [&reader] { fill(reader, reader.buffers[1 - reader.current], reader.wanted); });
}

void close_reader(folder_reader& reader) {
    stop_helper(reader.helper);
    for (reader_buffer& buffer : reader.buffers) {
        if (buffer.bytes != nullptr) ::operator delete(buffer.bytes, buffer_alignment);
        buffer = {};
    }
    reader.uncached = platform::owned_handle();
    read_window_done(reader.window);
}

platform::error_code bytes_of(folder_reader& reader, const char* from, std::size_t size,
                              const char*& bytes) {
    const std::int64_t offset = from - reader.window.bytes;
    bytes = from;
    const auto chunk_size = static_cast<std::int64_t>(reader.chunk);
    const std::int64_t chunk = offset / chunk_size;
    const std::int64_t chunk_start = chunk * chunk_size;
    if (!reader.uncached.open() ||
        offset + static_cast<std::int64_t>(size) >
            chunk_start + static_cast<std::int64_t>(buffer_size(reader))) {
        // Through the window, as are the rare records too long for a buffer.
        read_window_at(reader.window, static_cast<std::size_t>(offset));
        return 0;
    }
    // Only this thread changes which buffer is current, and the helper fills
    // only the other one: the current one is looked at without the lock.
    const reader_buffer& current = reader.buffers[reader.current];
    const reader_buffer& buffer = current.chunk == chunk ? current : buffer_of(reader, chunk);
    if (buffer.error != 0) return buffer.error;
    // A file cut short meanwhile: the mapped bytes say so (the identity check
    // before the replace notices it too).
    if (offset + static_cast<std::int64_t>(size) <=
        chunk_start + static_cast<std::int64_t>(buffer.held)) {
        bytes = buffer.bytes + (offset - chunk_start);
    }
    return 0;
}

}  // namespace chronfold
