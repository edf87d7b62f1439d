// The sorted runs of a folder several times larger than memory, made while
// the folder is cut (the merge at the save is in merge.cpp).
#include "large/runs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "folder/folder.h"
#include "folder/record.h"
#include "folder/threads.h"
#include "large/plan.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/replace.h"
#include "platform/write_behind.h"

namespace chronfold {

void run_store_free::operator()(run_store* runs) const { delete runs; }

std::uint64_t aligned_up(std::uint64_t bytes) {
    constexpr std::uint64_t unit = platform::uncached_alignment;
    return (bytes + unit - 1) / unit * unit;
}

std::size_t runs_in_scratch(const run_store& runs) {
    return static_cast<std::size_t>(std::count(runs.in_scratch.begin(), runs.in_scratch.end(), 1));
}

namespace {

// Gives one record its key at once, from `record` (its length field first).
void key_record(message_step step, const char* record, folder_message& message) {
    folder_message copy{0, message.length, record + length_field_size};
    step(copy);
    message.date_key = copy.date_key;
}

// Gives the records of a chunk their date keys, from the chunk's copy of
// them at `from`, in their entries and in the list.
void key_records(message_step step, std::vector<run_store::entry>& entries,
                 folder_message* messages, const char* from) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + 4 < entries.size()) __builtin_prefetch(from + entries[k + 4].offset);
        key_record(step, from + entries[k].offset, messages[k]);
        entries[k].key = messages[k].date_key;
    }
}

// On the helper: a chunk in key order that goes on from the leading records
// written so far, which began at `start` in the folder, is written after
// them to the new file, at the same place, and sent to the disk behind the
// writer as the merge sends its output.
void write_leading(run_store& runs, const char* from, std::uint64_t start, std::size_t bytes) {
    const platform::new_file* file = runs.leading_file;
    if (file == nullptr) return;
    const bool goes_on = runs.flushed_in_order && !runs.flushed.empty() &&
                         start == runs.leading_end &&
                         (start == 0 || runs.flushed.front().key >= runs.leading_last_key);
    const auto at = static_cast<std::int64_t>(start);
    if (!goes_on || platform::write_bytes_at(*file, at, from, bytes)) {
        runs.leading_file = nullptr;
        return;
    }
    platform::written_up_to(*file, runs.leading_behind, at + static_cast<std::int64_t>(bytes));
    runs.leading_end = start + bytes;
    runs.leading_last_key = runs.flushed.back().key;
}

// On the helper: gives the chunk's records their keys, notes whether they are
// in key order, and writes them early where they go on the leading ones. The
// chunk began at `start` in the folder.
void key_chunk(run_store& runs, const char* from, std::uint64_t start, std::size_t bytes,
               folder_message* messages) {
    key_records(runs.step, runs.flushed, messages, from);
    auto before = [](const run_store::entry& a, const run_store::entry& b) {
        return a.key < b.key;
    };
    runs.flushed_in_order = std::is_sorted(runs.flushed.begin(), runs.flushed.end(), before);
    write_leading(runs, from, start, bytes);
}

// On the helper: keys the chunk and, unless its records are in key order
// already, writes them in key order to the scratch file at `at`, padded to
// the alignment.
void write_run(run_store& runs, const char* from, std::uint64_t start, std::uint64_t at,
               std::size_t bytes, folder_message* messages) {
    key_chunk(runs, from, start, bytes, messages);
    if (runs.flushed_in_order) return;
    // Equal keys keep their file order, as the sort of the whole list keeps
    // them.
    std::sort(runs.flushed.begin(), runs.flushed.end(),
              [](const run_store::entry& a, const run_store::entry& b) {
                  return a.key != b.key ? a.key < b.key : a.offset < b.offset;
              });
    char* const gathered = static_cast<char*>(runs.gathered.get());
    char* into = gathered;
    for (const run_store::entry& e : runs.flushed) {
        std::memcpy(into, from + e.offset, e.size);
        into += e.size;
    }
    const auto padded = static_cast<std::size_t>(aligned_up(bytes));
    std::memset(into, 0, padded - bytes);
    const auto offset = static_cast<std::int64_t>(at);
    if (platform::write_bytes_at(runs.scratch, offset, gathered, padded)) {
        runs.flush_failed = true;
        return;
    }
    // Out of memory before the next run comes: the helper waits for the
    // disk while the next chunk is cut. Past the cache it has waited already.
    if (!runs.direct) {
        platform::drop_written(runs.scratch, offset, static_cast<std::int64_t>(padded));
    }
}

// The helper's turn: the chunk handed over keyed, and written as a run
// unless it is held.
void flush_chunk(run_store& runs) {
    const run_store::handed_chunk& c = runs.handed;
    if (c.held) {
        key_chunk(runs, c.from, c.start, c.bytes, c.messages);
    } else {
        write_run(runs, c.from, c.start, c.at, c.bytes, c.messages);
    }
}

// Where the chunk being cut is copied to.
char* chunk_memory(const run_store& runs) {
    if (runs.held != nullptr) {
        return static_cast<char*>(runs.held.get()) + (runs.chunk_start - runs.held_start);
    }
    return static_cast<char*>(runs.chunks[runs.current].get());
}

// No more runs: the records of the chunk being cut get their keys at once.
void give_up_runs(run_store& runs) {
    if (!runs.entries.empty()) {
        key_records(runs.step, runs.entries, runs.messages, chunk_memory(runs));
    }
    runs.entries.clear();
    runs.chunk_bytes = 0;
    runs.usable = false;
}

// Waits for the helper's run, whose records have their keys then. A run in
// key order stays in the folder; one that could not be written gives the
// runs up.
void join_flushing(run_store& runs) {
    wait_for_turn(runs.flushing);
    if (runs.flush_failed) {
        runs.flush_failed = false;
        give_up_runs(runs);
    } else if (runs.flushed_in_order && runs.flushed_run != held_chunk) {
        runs.in_scratch[runs.flushed_run] = 0;
    }
    runs.flushed_in_order = false;
    // Once the folder's end is held, the chunks' memory is needed no more.
    if (runs.held != nullptr) {
        runs.chunks[0].reset();
        runs.chunks[1].reset();
        runs.gathered.reset();
    }
}

std::uint64_t holdable(const run_store& runs) {
    return held_limit(runs.share, runs.capacity, runs.folder_bytes, runs.chunk_start, runs.records,
                      runs_in_scratch(runs));
}

// Where what is left of the folder fits in memory, it is cut into a copy
// held there from now on. The chunk the next one would have been cut into
// is free already.
void hold_the_rest(run_store& runs) {
    const std::uint64_t left = runs.folder_bytes - runs.chunk_start;
    if (left == 0 || left > holdable(runs)) return;
    runs.held = platform::take_scratch(static_cast<std::size_t>(left));
    if (runs.held == nullptr) return;
    runs.held_start = runs.chunk_start;
    runs.chunks[runs.current].reset();
}

// The chunk cut so far becomes a run, which a helper keys and writes while
// the next chunk is cut; a chunk of the held stretch is only keyed.
void close_chunk(run_store& runs) {
    if (runs.entries.empty()) return;
    join_flushing(runs);
    if (!runs.usable) return;
    const bool held = runs.held != nullptr;
    const char* from = chunk_memory(runs);
    const std::uint64_t start = runs.chunk_start;
    const std::uint64_t at = runs.scratch_end;
    const std::size_t bytes = runs.chunk_bytes;
    folder_message* messages = runs.messages;
    if (held) {
        runs.flushed_run = held_chunk;
    } else {
        runs.starts.push_back(runs.chunk_start);
        runs.in_scratch.push_back(1);
        runs.scratch_at.push_back(runs.scratch_end);
        runs.flushed_run = runs.starts.size() - 1;
        runs.scratch_end += aligned_up(bytes);
    }
    runs.flushed.swap(runs.entries);
    runs.handed = {from, start, at, bytes, messages, held};
    hand_over(runs.flushing);
    runs.chunk_start += runs.chunk_bytes;
    runs.chunk_bytes = 0;
    runs.entries.clear();
    if (!held) {
        runs.current ^= 1;
        hold_the_rest(runs);
    }
}

}  // namespace

void add_to_runs(run_store& runs, const char* record, std::uint64_t offset, std::size_t size,
                 folder_message& message) {
    if (runs.usable && runs.chunk_bytes + size > runs.capacity) close_chunk(runs);
    if (!runs.usable) {
        key_record(runs.step, record, message);
        return;
    }
    ++runs.records;
    if (size > runs.capacity && runs.held == nullptr) {
        // A record larger than a chunk is a run of its own, in order.
        key_record(runs.step, record, message);
        runs.starts.push_back(offset);
        runs.in_scratch.push_back(0);
        runs.scratch_at.push_back(0);
        runs.chunk_start = offset + size;
        return;
    }
    try {
        runs.entries.push_back(
            {0, static_cast<std::uint32_t>(runs.chunk_bytes), static_cast<std::uint32_t>(size)});
    } catch (const std::bad_alloc&) {
        give_up_runs(runs);
        key_record(runs.step, record, message);
        return;
    }
    if (runs.entries.size() == 1) runs.messages = &message;
    std::memcpy(chunk_memory(runs) + runs.chunk_bytes, record, size);
    runs.chunk_bytes += size;
}

void finish_runs(run_store& runs) {
    if (runs.usable) close_chunk(runs);
    join_flushing(runs);
    stop_helper(runs.flushing);
    // Runs given up give their room on the disk back to the passes: a disk
    // that filled up under the scratch file would leave none for the new
    // file.
    if (!runs.usable) {
        platform::close_file(runs.scratch);
        runs.held.reset();
    }
    runs.chunks[0].reset();
    runs.chunks[1].reset();
    runs.gathered.reset();
    std::vector<run_store::entry>().swap(runs.entries);
    std::vector<run_store::entry>().swap(runs.flushed);
}

bool start_runs(message_list& list, std::uint64_t memory, message_step step) {
    const std::uint64_t size = list.byte_count;
    if (list.plan.pass_size == 0 || memory == UINT64_MAX || memory < least_run_memory) return false;
    // The scratch file and the new file stand side by side at the end.
    const std::uint64_t needed = 2 * size + size / 64 + (std::uint64_t{16} << 20);
    if (platform::free_room(list.place) < needed) return false;
    std::unique_ptr<run_store, run_store_free> runs(new run_store());
    runs->step = step;
    runs->share = memory;
    runs->folder_bytes = size;
    runs->leading_file = list.early_file;
    const runs_shape shape = plan_runs(memory);
    runs->capacity = shape.chunk;
    runs->memory = shape.buffers;
    if (list.plan.list_room != UINT64_MAX && list.plan.list_room < 2 * runs->memory) return false;
    for (auto& chunk : runs->chunks) chunk = platform::take_scratch(runs->capacity);
    runs->gathered = platform::take_scratch(runs->capacity);
    if (runs->chunks[0] == nullptr || runs->chunks[1] == nullptr || runs->gathered == nullptr) {
        return false;
    }
    if (platform::create_scratch_file(list.place, runs->scratch)) return false;
    runs->direct = platform::bypass_cache(runs->scratch);
    if (list.plan.list_room != UINT64_MAX) list.plan.list_room -= runs->memory;
    // Without a thread to be had, each chunk is flushed as it is closed.
    start_helper(runs->flushing, [store = runs.get()] { flush_chunk(*store); });
    list.runs = std::move(runs);
    return true;
}

void abandon_runs(message_list& list) {
    if (list.runs == nullptr) return;
    join_flushing(*list.runs);
    give_up_runs(*list.runs);
    if (list.plan.list_room != UINT64_MAX) list.plan.list_room += list.runs->memory;
    list.runs.reset();
}

std::size_t leading_bytes_written(const message_list& list, std::size_t lead) {
    if (list.runs == nullptr) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(lead, list.runs->leading_end));
}

std::uint64_t held_bytes(const message_list& list) {
    if (list.runs == nullptr || list.runs->held == nullptr) return 0;
    return list.runs->folder_bytes - list.runs->held_start;
}

}  // namespace chronfold
