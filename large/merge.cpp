// The merge of a folder's sorted runs into the new file at the save: each
// run read once from its start to its end, out of the scratch file, the
// folder's own bytes or the folder's end held in memory.
#include "large/merge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "folder/folder.h"
#include "folder/record.h"
#include "folder/threads.h"
#include "large/plan.h"
#include "large/runs.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/write_behind.h"

namespace chronfold {

namespace {

// A run as the merge reads it, from its start to its end: out of a buffer
// read from the scratch file, or straight from the folder's mapped bytes.
struct run_reader {
    std::uint64_t next = 0;  // the next byte to read, in the folder
    std::uint64_t end = 0;
    bool in_scratch = false;
    std::uint64_t scratch_next = 0;  // where that byte lies in the scratch file
    char* buffer = nullptr;
    const char* bytes = nullptr;  // of the current stretch
    std::size_t at = 0;
    std::size_t held = 0;
    std::uint64_t released = 0;  // of the folder's pages, those before this are given back
};

}  // namespace

platform::system_error write_records_from_runs(const platform::new_file& file,
                                               const message_list& list, std::size_t skip,
                                               std::uint64_t memory) {
    const run_store& runs = *list.runs;
    const std::size_t count = runs.starts.size();
    const std::size_t in_scratch = runs_in_scratch(runs);
    const merge_shape shape = plan_merge(memory, in_scratch, runs.direct);
    const std::size_t output_size = shape.output;
    const std::size_t buffer_size = shape.run_buffer;
    const platform::scratch_room room =
        platform::take_scratch(2 * output_size + buffer_size * in_scratch);
    if (room == nullptr) return {platform::step::none, platform::no_memory};
    char* outputs[2] = {static_cast<char*>(room.get()),
                        static_cast<char*>(room.get()) + output_size};
    char* output = outputs[0];
    const char* const base = list.bytes.get();
    const bool mapped = list.bytes.get_deleter().mapped;
    const char* const held = static_cast<const char*>(runs.held.get());
    const std::uint64_t held_start = held != nullptr ? runs.held_start : list.byte_count;
    std::vector<run_reader> readers;
    try {
        readers.resize(count);
    } catch (const std::bad_alloc&) {
        return {platform::step::none, platform::no_memory};
    }
    for (std::size_t r = 0, buffers = 0; r < count; ++r) {
        run_reader& reader = readers[r];
        reader.next = reader.released = runs.starts[r];
        reader.end = r + 1 < count ? runs.starts[r + 1] : held_start;
        reader.in_scratch = runs.in_scratch[r] != 0;
        reader.scratch_next = runs.scratch_at[r];
        if (reader.in_scratch) reader.buffer = outputs[1] + output_size + buffers++ * buffer_size;
    }
    auto refill = [&](run_reader& reader) -> platform::system_error {
        const auto size = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer_size, reader.end - reader.next));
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
                // What is read of the scratch file is not read again, and
                // the run's next stretch comes in while this one is used.
                platform::drop_written(runs.scratch, at, static_cast<std::int64_t>(whole));
                platform::read_file_ahead(
                    runs.scratch.handle, at + static_cast<std::int64_t>(whole),
                    std::min<std::uint64_t>(buffer_size, reader.end - reader.next - size));
            }
            reader.bytes = reader.buffer;
            reader.held = size;
            reader.scratch_next += whole;
        } else {
            // The folder's own pages, given back behind the reader.
            if (mapped && reader.next - reader.released >= 2 * buffer_size) {
                platform::release_pages(base + reader.released,
                                        static_cast<std::size_t>(reader.next - reader.released));
                reader.released = reader.next;
            }
            reader.bytes = base + reader.next;
            reader.held = size;
        }
        reader.next += reader.held;
        reader.at = 0;
        return {};
    };
    std::size_t filled = 0;
    std::uint64_t out = 0;  // of the whole output, skipped bytes included
    auto written = static_cast<std::int64_t>(skip);
    platform::write_behind behind = platform::write_behind_from(written, true);
    platform::system_error write_error;  // the writer's, read once it is joined
    auto write_stretch = [&file, &behind, &write_error](const char* bytes, std::int64_t at,
                                                        std::size_t size) {
        if (const platform::system_error error = platform::write_bytes_at(file, at, bytes, size)) {
            write_error = error;
            return;
        }
        platform::written_up_to(file, behind, at + static_cast<std::int64_t>(size));
    };
    // A hand-off of its own, for speed: a thread for each stretch, started
    // off the processor the merge is on at that moment. One work_helper kept
    // for the whole merge made a shuffled folder ten times larger than
    // memory slower on two processors (bench/RESULTS.md). Joined before what
    // it uses goes, however this returns.
    helper_threads writer;
    auto flush = [&]() -> platform::system_error {
        writer.join();
        if (write_error) return write_error;
        const char* bytes = output;
        const std::int64_t at = written;
        const std::size_t size = filled;
        writer =
            run_helpers(1, [&write_stretch, bytes, at, size] { write_stretch(bytes, at, size); });
        if (writer.empty()) write_stretch(bytes, at, size);
        output = output == outputs[0] ? outputs[1] : outputs[0];
        written += static_cast<std::int64_t>(filled);
        filled = 0;
        return {};
    };
    // Puts up to `size` bytes from `bytes` next in the output, and says how
    // many it took; the leading bytes that are in the file already are passed
    // over.
    auto put = [&](const char* bytes, std::size_t size, std::size_t& took) {
        if (out < skip) {
            took = static_cast<std::size_t>(std::min<std::uint64_t>(size, skip - out));
        } else {
            took = std::min(size, output_size - filled);
            std::memcpy(output + filled, bytes, took);
            filled += took;
        }
        out += took;
        return filled == output_size ? flush() : platform::system_error{};
    };
    for (const folder_message& m : list.messages) {
        const auto from = static_cast<std::uint64_t>(record_start(m) - base);
        std::size_t left = record_size(m);
        if (from >= held_start) {
            for (const char* bytes = held + (from - held_start); left > 0;) {
                std::size_t took = 0;
                if (const platform::system_error error = put(bytes, left, took)) return error;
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
                if (const platform::system_error error = refill(reader)) return error;
            }
            std::size_t took = 0;
            if (const platform::system_error error =
                    put(reader.bytes + reader.at, std::min(left, reader.held - reader.at), took)) {
                return error;
            }
            reader.at += took;
            left -= took;
        }
    }
    if (filled > 0) {
        if (const platform::system_error error = flush()) return error;
    }
    writer.join();
    if (write_error) return write_error;
    for (const run_reader& reader : readers) {
        if (!reader.in_scratch && mapped && reader.next > reader.released) {
            platform::release_pages(base + reader.released,
                                    static_cast<std::size_t>(reader.next - reader.released));
        }
    }
    return {};
}

}  // namespace chronfold
