// Writing a folder several times larger than memory as external sorts do:
// the folder is read once in file order, a chunk at a time; each chunk's
// records go to a scratch file beside the folder, in their new order, as one
// sorted run; then the runs are merged into the new file, each read once
// from its start to its end. Two reads and two writes, whatever the size,
// where passes read the whole folder once more for each stretch of output.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "folder/folder.h"
#include "folder/threads.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/replace.h"

namespace chronfold {

namespace {

// The folder is read in chunks of whole mebibytes.
constexpr std::uint64_t chunk_unit = std::uint64_t{1} << 20;

// One piece of the output, in output order: `size` bytes at offset `from` of
// the folder, all in one chunk. A record that crosses a chunk's end is two.
struct run_piece {
    std::uint64_t from;
    std::uint32_t size;
    std::uint32_t chunk;
};

struct run_layout {
    std::uint64_t chunk_size = 0;
    std::vector<run_piece> pieces;         // in output order
    std::vector<std::uint32_t> by_chunk;   // piece numbers, chunk by chunk, in output order
    std::vector<std::uint64_t> run_start;  // of each chunk's run in the scratch file, and the end
};

// The output from `skip` on, cut into pieces and grouped by chunk.
void lay_out(const message_list& list, std::size_t skip, std::uint64_t chunk_size,
             run_layout& layout) {
    layout.chunk_size = chunk_size;
    const char* base = list.bytes.get();
    const std::uint64_t chunks = (list.byte_count + chunk_size - 1) / chunk_size;
    std::uint64_t out = 0;
    for (const folder_message& m : list.messages) {
        std::uint64_t from = static_cast<std::uint64_t>(m.text - 4 - base);
        std::uint64_t size = 4 + static_cast<std::uint64_t>(m.length);
        const std::uint64_t at = out;
        out += size;
        if (out <= skip) continue;
        if (at < skip) {  // the rest of a record partly in the file already
            from += skip - at;
            size -= skip - at;
        }
        while (size > 0) {
            const std::uint64_t chunk = from / chunk_size;
            const std::uint64_t take = std::min(size, (chunk + 1) * chunk_size - from);
            layout.pieces.push_back(
                {from, static_cast<std::uint32_t>(take), static_cast<std::uint32_t>(chunk)});
            from += take;
            size -= take;
        }
    }
    // A stable counting sort of the pieces by chunk.
    layout.run_start.assign(chunks + 1, 0);
    std::vector<std::uint64_t> next(chunks + 1, 0);
    for (const run_piece& p : layout.pieces) {
        layout.run_start[p.chunk + 1] += p.size;
        ++next[p.chunk + 1];
    }
    for (std::uint64_t c = 0; c < chunks; ++c) {
        layout.run_start[c + 1] += layout.run_start[c];
        next[c + 1] += next[c];
    }
    layout.by_chunk.resize(layout.pieces.size());
    for (std::size_t i = 0; i < layout.pieces.size(); ++i) {
        layout.by_chunk[next[layout.pieces[i].chunk]++] = static_cast<std::uint32_t>(i);
    }
}

using scratch_room = std::unique_ptr<void, platform::scratch_release>;

scratch_room take_room(std::size_t size) {
    return {platform::allocate_scratch(size), platform::scratch_release{size}};
}

// The folder read chunk by chunk past the system's cache, where the file
// system allows: its pages are read once and would only push others out.
// The next chunk is read on a helper while this one is gathered.
struct chunk_reader {
    platform::owned_handle uncached;
    std::uint64_t chunk_size = 0;
    scratch_room buffers[2];
    std::size_t got[2] = {0, 0};
    platform::error_code errors[2] = {0, 0};
    helper_threads reading;
};

void read_chunk(chunk_reader& reader, std::size_t c) {
    const std::size_t b = c % 2;
    reader.errors[b] =
        platform::read_uncached(reader.uncached, static_cast<std::int64_t>(c * reader.chunk_size),
                                static_cast<char*>(reader.buffers[b].get()),
                                static_cast<std::size_t>(reader.chunk_size), reader.got[b]);
}

// Writes each chunk's pieces, in output order, as its run.
platform::system_error write_runs(const message_list& list, const run_layout& layout,
                                  const platform::new_file& scratch) {
    const std::uint64_t chunk_size = layout.chunk_size;
    const std::size_t chunks = layout.run_start.size() - 1;
    chunk_reader reader;
    reader.chunk_size = chunk_size;
    if (platform::open_uncached(list.place, list.source, reader.uncached) == 0) {
        for (scratch_room& buffer : reader.buffers) {
            buffer = take_room(static_cast<std::size_t>(chunk_size));
        }
        if (reader.buffers[0] == nullptr || reader.buffers[1] == nullptr) {
            reader.uncached = platform::owned_handle();
        }
    }
    scratch_room run_buffer = take_room(static_cast<std::size_t>(chunk_size));
    if (run_buffer == nullptr) return {platform::step::none, platform::no_memory};
    char* const run = static_cast<char*>(run_buffer.get());
    const char* const base = list.bytes.get();
    // Without uncached reads, the pages of a mapped folder are given back
    // after each chunk; a copy in memory is the run's own.
    const bool mapped = list.bytes.get_deleter().mapped;
    const bool uncached = reader.uncached.open();
    if (uncached && chunks > 0) read_chunk(reader, 0);
    std::size_t piece = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::uint64_t start = c * chunk_size;
        const auto size = static_cast<std::size_t>(std::min(chunk_size, list.byte_count - start));
        const char* chunk = base + start;
        if (uncached) {
            reader.reading.join();
            const std::size_t b = c % 2;
            if (reader.errors[b] != 0) {
                return platform::failed_at(platform::step::read_folder, reader.errors[b]);
            }
            // The identity was checked at the opening; a folder cut short
            // since is a change that the replace notices, and reads short.
            char* bytes = static_cast<char*>(reader.buffers[b].get());
            if (reader.got[b] < size) std::memset(bytes + reader.got[b], 0, size - reader.got[b]);
            chunk = bytes;
            if (c + 1 < chunks) {
                reader.reading = run_helpers(1, [&reader, c] { read_chunk(reader, c + 1); });
                if (reader.reading.empty()) read_chunk(reader, c + 1);
            }
        }
        char* into = run;
        const std::uint64_t run_size = layout.run_start[c + 1] - layout.run_start[c];
        for (; into < run + run_size; ++piece) {
            const run_piece& p = layout.pieces[layout.by_chunk[piece]];
            std::memcpy(into, chunk + (p.from - start), p.size);
            into += p.size;
        }
        if (!uncached && mapped) platform::release_pages(base + start, size);
        if (run_size == 0) continue;
        const auto at = static_cast<std::int64_t>(layout.run_start[c]);
        if (const platform::system_error error =
                platform::write_bytes_at(scratch, at, run, static_cast<std::size_t>(run_size))) {
            reader.reading.join();
            return {platform::step::write_scratch_file, error.code};
        }
        // Written out while the next chunk is gathered, and out of memory after.
        platform::start_writeback(scratch, at, static_cast<std::int64_t>(run_size));
        if (c > 0) {
            platform::drop_written(
                scratch, static_cast<std::int64_t>(layout.run_start[c - 1]),
                static_cast<std::int64_t>(layout.run_start[c] - layout.run_start[c - 1]));
        }
    }
    reader.reading.join();
    platform::drop_written(scratch, 0, static_cast<std::int64_t>(layout.run_start.back()));
    return {};
}

// A run as the merge reads it, from its start to its end.
struct run_reader {
    std::uint64_t next = 0;  // in the scratch file
    std::uint64_t end = 0;
    char* buffer = nullptr;
    std::size_t at = 0;
    std::size_t held = 0;
};

platform::system_error merge_runs(const platform::new_file& file, const run_layout& layout,
                                  const platform::new_file& scratch, std::size_t skip,
                                  std::uint64_t memory) {
    const std::size_t runs = layout.run_start.size() - 1;
    // One buffer a run and one for the output, of equal size, and the
    // output's two stretches on their way to the disk.
    const std::uint64_t share = memory / (runs + 3);
    const std::size_t buffer_size =
        static_cast<std::size_t>(std::max<std::uint64_t>(share / 4096 * 4096, 4096));
    scratch_room room = take_room(buffer_size * (runs + 1));
    if (room == nullptr) return {platform::step::none, platform::no_memory};
    char* const output = static_cast<char*>(room.get());
    std::vector<run_reader> readers(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        readers[r] = {layout.run_start[r], layout.run_start[r + 1], output + (r + 1) * buffer_size,
                      0, 0};
    }
    std::size_t filled = 0;
    auto written = static_cast<std::int64_t>(skip);
    std::int64_t dropped = written;
    auto flush = [&]() -> platform::system_error {
        if (const platform::system_error error =
                platform::write_bytes_at(file, written, output, filled)) {
            return error;
        }
        platform::start_writeback(file, written, static_cast<std::int64_t>(filled));
        // The stretch before this one has had its time to go to the disk.
        if (written > dropped) {
            platform::drop_written(file, dropped, written - dropped);
            dropped = written;
        }
        written += static_cast<std::int64_t>(filled);
        filled = 0;
        return {};
    };
    for (const run_piece& p : layout.pieces) {
        run_reader& reader = readers[p.chunk];
        for (std::size_t left = p.size; left > 0;) {
            if (reader.at == reader.held) {
                const std::uint64_t used = reader.next - reader.held;
                const auto size = static_cast<std::size_t>(
                    std::min<std::uint64_t>(buffer_size, reader.end - reader.next));
                std::size_t got = 0;
                if (const platform::error_code error = platform::read_file_at(
                        scratch.handle, static_cast<std::int64_t>(reader.next), reader.buffer, size,
                        got)) {
                    return platform::failed_at(platform::step::read_scratch_file, error);
                }
                if (got == 0) return {platform::step::read_scratch_file, platform::disk_full};
                // What this run's reader has read is not read again.
                platform::drop_written(scratch, static_cast<std::int64_t>(used),
                                       static_cast<std::int64_t>(reader.held));
                reader.next += got;
                reader.at = 0;
                reader.held = got;
            }
            const std::size_t take =
                std::min({left, reader.held - reader.at, buffer_size - filled});
            std::memcpy(output + filled, reader.buffer + reader.at, take);
            reader.at += take;
            filled += take;
            left -= take;
            if (filled == buffer_size) {
                if (const platform::system_error error = flush()) return error;
            }
        }
    }
    if (filled > 0) {
        if (const platform::system_error error = flush()) return error;
    }
    return {};
}

}  // namespace

std::uint64_t bytes_read_in_passes(const message_list& list, std::size_t skip,
                                   std::size_t pass_size) {
    // Each pass reads the folder from the first of its records to the end of
    // its last, in file order.
    const char* base = list.bytes.get();
    std::uint64_t total = 0;
    std::uint64_t out = 0;
    std::uint64_t pass_start = 0;
    std::uint64_t lowest = UINT64_MAX;
    std::uint64_t highest = 0;
    for (const folder_message& m : list.messages) {
        const auto from = static_cast<std::uint64_t>(m.text - 4 - base);
        const std::uint64_t size = 4 + static_cast<std::uint64_t>(m.length);
        out += size;
        if (out <= skip) {
            pass_start = out;
            continue;
        }
        lowest = std::min(lowest, from);
        highest = std::max(highest, from + size);
        if (out - pass_start >= pass_size) {
            total += highest - lowest;
            pass_start = out;
            lowest = UINT64_MAX;
            highest = 0;
        }
    }
    if (lowest != UINT64_MAX) total += highest - lowest;
    return total;
}

namespace {

// The layout of the runs takes some 20 bytes a record.
std::uint64_t layout_bytes_of(const message_list& list) {
    return list.messages.size() * (sizeof(run_piece) + sizeof(std::uint32_t));
}

// Below this, beside the layout, the runs' buffers would be too small to
// pay: a chunk, its run and the two on their way to the disk.
constexpr std::uint64_t least_run_memory = 6 * chunk_unit;

}  // namespace

bool runs_pay(const message_list& list, std::size_t skip, std::size_t pass_size,
              std::uint64_t memory) {
    const std::uint64_t out = list.byte_count - std::min(list.byte_count, skip);
    if (out == 0 || pass_size == 0) return false;
    if (memory == UINT64_MAX || memory < layout_bytes_of(list) + least_run_memory) return false;
    // Reads and writes cost alike: runs read and write everything twice;
    // passes write once and read what bytes_read_in_passes says.
    if (bytes_read_in_passes(list, skip, pass_size) + out <= 4 * out) return false;
    // The scratch file and the new file stand side by side at the end.
    const std::uint64_t needed = 2 * out + out / 64 + (std::uint64_t{16} << 20);
    return platform::free_room(list.place) >= needed;
}

platform::system_error write_records_in_runs(const platform::new_file& file,
                                             const message_list& list, std::size_t skip,
                                             std::uint64_t memory) {
    // Beside the layout, two chunks (one read while the other is gathered),
    // a run and two runs on their way to the disk take a sixth each of the
    // memory, at most.
    const std::uint64_t layout_bytes = layout_bytes_of(list);
    const std::uint64_t rest = memory > layout_bytes ? memory - layout_bytes : 0;
    const std::uint64_t chunk_size = std::max(rest / 6 / chunk_unit * chunk_unit, chunk_unit);
    run_layout layout;
    try {
        lay_out(list, skip, chunk_size, layout);
    } catch (const std::bad_alloc&) {
        return {platform::step::none, platform::no_memory};
    }
    platform::new_file scratch;
    if (const platform::system_error error = platform::create_scratch_file(list.place, scratch)) {
        return error;
    }
    if (const platform::system_error error = write_runs(list, layout, scratch)) return error;
    return merge_runs(file, layout, scratch, skip, rest);
}

}  // namespace chronfold
