// The merge of a folder's sorted runs into the new file at the save: each
// run read once from its start to its end, out of the scratch file, the
// folder's own bytes or the folder's end held in memory, by a run reader;
// the records go out in list order through an output writer.
#include "large/merge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "folder/folder.h"
#include "folder/plan.h"
#include "folder/record.h"
#include "folder/threads.h"
#include "large/runs.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/write_behind.h"

namespace chronfold {

namespace {

// Where the runs' bytes come from.
struct run_source {
    const run_store* runs = nullptr;
    const char* base = nullptr;  // the folder's bytes, which offsets count from
    bool mapped = false;
    std::size_t buffer_size = 0;  // of each run read from the scratch file
};

// A run as the merge reads it, from its start to its end: out of a buffer
// read from the scratch file, or straight from the folder's mapped bytes.
struct run_reader {
    std::uint64_t next = 0;  // the next byte to read, in the folder
    std::uint64_t end = 0;
    bool in_scratch = false;
    std::uint64_t scratch_next = 0;  // where that byte lies in the scratch file
    char* buffer = nullptr;
    const char* bytes = nullptr;  // of the current buffer's worth
    std::size_t at = 0;
    std::size_t held = 0;
    std::uint64_t released = 0;  // of the folder's pages, those before this are given back
};

// The next buffer's worth of the reader's run, once the last one is used up.
platform::system_error refill(run_reader& reader, const run_source& source) {
    const run_store& runs = *source.runs;
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(source.buffer_size, reader.end - reader.next));
    if (reader.in_scratch) {
        // Whole units of the alignment, which the padding after each run
        // makes room for.
        const auto whole = static_cast<std::size_t>(aligned_up(size));
        const auto at = static_cast<std::int64_t>(reader.scratch_next);
        std::size_t got = 0;
        if (const platform::error_code error =
                platform::read_file_at(runs.scratch.handle, at, reader.buffer, whole, got)) {
            return platform::failed_at(platform::step::read_scratch_file, error);
        }
        // Shorter than what was written to it.
        if (got < size) return {platform::step::read_scratch_file, platform::disk_full};
        if (!runs.direct) {
            // What is read of the scratch file is not read again, and the
            // run's next buffer's worth comes in while this one is used.
            platform::drop_written(runs.scratch, at, static_cast<std::int64_t>(whole));
            platform::read_file_ahead(
                runs.scratch.handle, at + static_cast<std::int64_t>(whole),
                std::min<std::uint64_t>(source.buffer_size, reader.end - reader.next - size));
        }
        reader.bytes = reader.buffer;
        reader.scratch_next += whole;
    } else {
        // The folder's own pages, given back behind the reader.
        if (source.mapped && reader.next - reader.released >= 2 * source.buffer_size) {
            platform::release_pages(source.base + reader.released,
                                    static_cast<std::size_t>(reader.next - reader.released));
            reader.released = reader.next;
        }
        reader.bytes = source.base + reader.next;
    }
    reader.held = size;
    reader.next += size;
    reader.at = 0;
    return {};
}

// Once the merge is done: the folder's pages that a reader read last.
void release_read(const run_reader& reader, const run_source& source) {
    if (!reader.in_scratch && source.mapped && reader.next > reader.released) {
        platform::release_pages(source.base + reader.released,
                                static_cast<std::size_t>(reader.next - reader.released));
    }
}

// The merged output, put together in one of two buffers while a helper
// writes the other, each write waited for only once the next buffer is
// full. The output's first `skip` bytes are in the file already.
struct output_writer {
    const platform::new_file* file = nullptr;
    char* buffers[2] = {nullptr, nullptr};
    char* filling = nullptr;
    std::size_t size = 0;  // of a buffer
    std::size_t filled = 0;
    std::uint64_t out = 0;  // of the whole output, skipped bytes included
    std::uint64_t skip = 0;
    std::int64_t written = 0;  // where the buffer being filled goes in the file
    platform::write_behind behind;
    platform::system_error write_error;  // the helper's, read once it is joined
    // A hand-off of its own, for speed: a thread for each buffer, started off
    // the processor the merge is on at that moment. One work_helper kept for
    // the whole merge made a shuffled folder ten times larger than memory
    // slower on two processors (bench/RESULTS.md). Last, so that it is
    // joined before what it uses goes.
    helper_threads writing;
};

void start_output(output_writer& w, const platform::new_file& file, char* buffers, std::size_t size,
                  std::size_t skip) {
    w.file = &file;
    w.buffers[0] = buffers;
    w.buffers[1] = buffers + size;
    w.filling = w.buffers[0];
    w.size = size;
    w.skip = skip;
    w.written = static_cast<std::int64_t>(skip);
    w.behind = platform::write_behind_from(w.written, true);
}

void write_buffer(output_writer& w, const char* bytes, std::int64_t at, std::size_t size) {
    if (const platform::system_error error = platform::write_bytes_at(*w.file, at, bytes, size)) {
        w.write_error = error;
        return;
    }
    platform::written_up_to(*w.file, w.behind, at + static_cast<std::int64_t>(size));
}

// The buffer filled goes out, on a helper where one is to be had, once the
// write before it is done; the other one is filled next.
platform::system_error flush_output(output_writer& w) {
    w.writing.join();
    if (w.write_error) return w.write_error;
    const char* bytes = w.filling;
    const std::int64_t at = w.written;
    const std::size_t size = w.filled;
    w.writing = run_helpers(1, [&w, bytes, at, size] { write_buffer(w, bytes, at, size); });
    if (w.writing.empty()) write_buffer(w, bytes, at, size);
    w.filling = w.filling == w.buffers[0] ? w.buffers[1] : w.buffers[0];
    w.written += static_cast<std::int64_t>(size);
    w.filled = 0;
    return {};
}

// Puts up to `size` bytes from `bytes` next in the output, and says how many
// it took; the leading bytes that are in the file already are passed over.
platform::system_error put_bytes(output_writer& w, const char* bytes, std::size_t size,
                                 std::size_t& took) {
    if (w.out < w.skip) {
        took = static_cast<std::size_t>(std::min<std::uint64_t>(size, w.skip - w.out));
    } else {
        took = std::min(size, w.size - w.filled);
        std::memcpy(w.filling + w.filled, bytes, took);
        w.filled += took;
    }
    w.out += took;
    return w.filled == w.size ? flush_output(w) : platform::system_error{};
}

// The last buffer out, and every write done.
platform::system_error finish_output(output_writer& w) {
    if (w.filled > 0) {
        if (const platform::system_error error = flush_output(w)) return error;
    }
    w.writing.join();
    return w.write_error;
}

}  // namespace

platform::system_error write_records_from_runs(const platform::new_file& file,
                                               const message_list& list, std::size_t skip,
                                               std::uint64_t memory) {
    const run_store& runs = *list.runs;
    const std::size_t count = runs.starts.size();
    const std::size_t in_scratch = runs_in_scratch(runs);
    const merge_shape shape = plan_merge(memory, in_scratch, runs.direct);
    const platform::scratch_room room =
        platform::take_scratch(2 * shape.output + shape.run_buffer * in_scratch);
    if (room == nullptr) return {platform::step::none, platform::no_memory};
    char* const buffers = static_cast<char*>(room.get());
    const run_source source{&runs, list.bytes.get(), list.bytes.get_deleter().mapped,
                            shape.run_buffer};
    const char* const held = static_cast<const char*>(runs.held.get());
    const std::uint64_t held_start = held != nullptr ? runs.held_start : list.byte_count;
    std::vector<run_reader> readers;
    try {
        readers.resize(count);
    } catch (const std::bad_alloc&) {
        return {platform::step::none, platform::no_memory};
    }
    for (std::size_t r = 0, in_buffer = 0; r < count; ++r) {
        run_reader& reader = readers[r];
        reader.next = reader.released = runs.starts[r];
        reader.end = r + 1 < count ? runs.starts[r + 1] : held_start;
        reader.in_scratch = runs.in_scratch[r] != 0;
        reader.scratch_next = runs.scratch_at[r];
        if (reader.in_scratch) {
            reader.buffer = buffers + 2 * shape.output + in_buffer++ * shape.run_buffer;
        }
    }
    output_writer output;
    start_output(output, file, buffers, shape.output, skip);
    for (const folder_message& m : list.messages) {
        const auto from = static_cast<std::uint64_t>(record_start(m) - source.base);
        std::size_t left = record_size(m);
        if (from >= held_start) {
            for (const char* bytes = held + (from - held_start); left > 0;) {
                std::size_t took = 0;
                if (const platform::system_error error = put_bytes(output, bytes, left, took)) {
                    return error;
                }
                bytes += took;
                left -= took;
            }
            continue;
        }
        const std::size_t r = static_cast<std::size_t>(
            std::upper_bound(runs.starts.begin(), runs.starts.end(), from) - runs.starts.begin() -
            1);
        run_reader& reader = readers[r];
        while (left > 0) {
            if (reader.at == reader.held) {
                if (const platform::system_error error = refill(reader, source)) return error;
            }
            std::size_t took = 0;
            if (const platform::system_error error =
                    put_bytes(output, reader.bytes + reader.at,
                              std::min(left, reader.held - reader.at), took)) {
                return error;
            }
            reader.at += took;
            left -= took;
        }
    }
    if (const platform::system_error error = finish_output(output)) return error;
    for (const run_reader& reader : readers) release_read(reader, source);
    return {};
}

}  // namespace chronfold
