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
#include "folder/plan.h"
#include "folder/record.h"
#include "folder/threads.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/replace.h"
#include "platform/write_behind.h"

namespace chronfold {

std::uint64_t aligned_up(std::uint64_t bytes) {
    constexpr std::uint64_t unit = platform::uncached_alignment;
    return (bytes + unit - 1) / unit * unit;
}

std::size_t runs_in_scratch(const run_store& runs) {
    return static_cast<std::size_t>(std::count(runs.in_scratch.begin(), runs.in_scratch.end(), 1));
}

void key_record(message_step step, const char* record, folder_message& message) {
    folder_message copy{0, message.length, record + length_field_size};
    step(copy);
    message.date_key = copy.date_key;
}

namespace {

// Gives the records of a chunk their date keys, from the chunk's copy of
// them at `from`, in their entries and in the list.
void key_records(message_step step, std::vector<run_entry>& entries, folder_message* messages,
                 const char* from) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + 4 < entries.size()) __builtin_prefetch(from + entries[k + 4].offset);
        key_record(step, from + entries[k].offset, messages[k]);
        entries[k].key = messages[k].date_key;
    }
}

// On the helper: a chunk in key order that goes on from the leading records
// written so far is written after them to the new file, at the same place,
// and sent to the disk behind the writer as the merge sends its output.
void write_leading(leading_writes& leading, const chunk_turn& turn) {
    const platform::new_file* file = leading.file;
    if (file == nullptr) return;
    const bool goes_on = turn.in_order && !turn.entries.empty() && turn.start == leading.end &&
                         (turn.start == 0 || turn.entries.front().key >= leading.last_key);
    const auto at = static_cast<std::int64_t>(turn.start);
    if (!goes_on || platform::write_bytes_at(*file, at, turn.from, turn.bytes)) {
        leading.file = nullptr;
        return;
    }
    platform::written_up_to(*file, leading.behind, at + static_cast<std::int64_t>(turn.bytes));
    leading.end = turn.start + turn.bytes;
    leading.last_key = turn.entries.back().key;
}

// On the helper: unless the chunk's records are in key order already, they
// are written in key order to the scratch file, padded to the alignment.
void write_run(run_store& runs, chunk_turn& turn) {
    // Equal keys keep their file order, as the sort of the whole list keeps
    // them.
    std::sort(turn.entries.begin(), turn.entries.end(), [](const run_entry& a, const run_entry& b) {
        return a.key != b.key ? a.key < b.key : a.offset < b.offset;
    });
    char* const gathered = static_cast<char*>(turn.gathered.get());
    char* into = gathered;
    for (const run_entry& e : turn.entries) {
        std::memcpy(into, turn.from + e.offset, e.size);
        into += e.size;
    }
    const auto padded = static_cast<std::size_t>(aligned_up(turn.bytes));
    std::memset(into, 0, padded - turn.bytes);
    const auto offset = static_cast<std::int64_t>(turn.at);
    if (platform::write_bytes_at(runs.scratch, offset, gathered, padded)) {
        turn.failed = true;
        return;
    }
    // Out of memory before the next run comes: the helper waits for the
    // disk while the next chunk is cut. Past the cache it has waited already.
    if (!runs.direct) {
        platform::drop_written(runs.scratch, offset, static_cast<std::int64_t>(padded));
    }
}

// The helper's turn: the chunk's records keyed, whether they are in key
// order noted, the chunk written early where it goes on the leading ones,
// and written as a run unless it is held or in order.
void flush_chunk(run_store& runs) {
    chunk_turn& turn = runs.turn;
    key_records(runs.step, turn.entries, turn.messages, turn.from);
    turn.in_order =
        std::is_sorted(turn.entries.begin(), turn.entries.end(),
                       [](const run_entry& a, const run_entry& b) { return a.key < b.key; });
    write_leading(runs.leading, turn);
    if (turn.run != held_chunk && !turn.in_order) write_run(runs, turn);
}

// Where the chunk being cut is copied to.
char* chunk_memory(const run_store& runs) {
    if (runs.held != nullptr) {
        return static_cast<char*>(runs.held.get()) + (runs.cut.chunk_start - runs.held_start);
    }
    return static_cast<char*>(runs.cut.chunks[runs.cut.current].get());
}

// No more runs: the records of the chunk being cut get their keys at once.
void give_up_runs(run_store& runs) {
    run_cut& cut = runs.cut;
    if (!cut.entries.empty()) key_records(runs.step, cut.entries, cut.messages, chunk_memory(runs));
    cut.entries.clear();
    cut.chunk_bytes = 0;
    runs.usable = false;
}

// Waits for the helper's turn, whose records have their keys then, and
// takes in what it gave back: a run in key order stays in the folder; one
// that could not be written gives the runs up.
void join_flushing(run_store& runs) {
    wait_for_turn(runs.flushing);
    chunk_turn& turn = runs.turn;
    if (turn.failed) {
        turn.failed = false;
        give_up_runs(runs);
    } else if (turn.in_order && turn.run != held_chunk) {
        runs.in_scratch[turn.run] = 0;
    }
    turn.in_order = false;
    // Once the folder's end is held, the chunks' memory is needed no more.
    if (runs.held != nullptr) {
        runs.cut.chunks[0].reset();
        runs.cut.chunks[1].reset();
        turn.gathered.reset();
    }
}

std::uint64_t holdable(const run_store& runs) {
    const run_cut& cut = runs.cut;
    return held_limit(cut.share, cut.capacity, cut.folder_bytes, cut.chunk_start, cut.records,
                      runs_in_scratch(runs));
}

// Where what is left of the folder fits in memory, it is cut into a copy
// held there from now on. The chunk the next one would have been cut into
// is free already.
void hold_the_rest(run_store& runs) {
    run_cut& cut = runs.cut;
    const std::uint64_t left = cut.folder_bytes - cut.chunk_start;
    if (left == 0 || left > holdable(runs)) return;
    runs.held = platform::take_scratch(static_cast<std::size_t>(left));
    if (runs.held == nullptr) return;
    runs.held_start = cut.chunk_start;
    cut.chunks[cut.current].reset();
}

// The chunk cut so far becomes a run, which the helper keys and writes
// while the next chunk is cut; a chunk of the held end is only keyed.
void close_chunk(run_store& runs) {
    run_cut& cut = runs.cut;
    if (cut.entries.empty()) return;
    join_flushing(runs);
    if (!runs.usable) return;
    const bool held = runs.held != nullptr;
    chunk_turn& turn = runs.turn;
    turn.from = chunk_memory(runs);
    turn.start = cut.chunk_start;
    turn.at = runs.scratch_end;
    turn.bytes = cut.chunk_bytes;
    turn.messages = cut.messages;
    turn.entries.swap(cut.entries);
    if (held) {
        turn.run = held_chunk;
    } else {
        runs.starts.push_back(cut.chunk_start);
        runs.in_scratch.push_back(1);
        runs.scratch_at.push_back(runs.scratch_end);
        turn.run = runs.starts.size() - 1;
        runs.scratch_end += aligned_up(cut.chunk_bytes);
    }
    hand_over(runs.flushing);
    cut.chunk_start += cut.chunk_bytes;
    cut.chunk_bytes = 0;
    cut.entries.clear();
    if (!held) {
        cut.current ^= 1;
        hold_the_rest(runs);
    }
}

}  // namespace

void add_to_runs(run_store& runs, const char* record, std::uint64_t offset, std::size_t size,
                 folder_message& message) {
    run_cut& cut = runs.cut;
    if (runs.usable && cut.chunk_bytes + size > cut.capacity) close_chunk(runs);
    if (!runs.usable) {
        key_record(runs.step, record, message);
        return;
    }
    ++cut.records;
    if (size > cut.capacity && runs.held == nullptr) {
        // A record larger than a chunk is a run of its own, in order.
        key_record(runs.step, record, message);
        runs.starts.push_back(offset);
        runs.in_scratch.push_back(0);
        runs.scratch_at.push_back(0);
        cut.chunk_start = offset + size;
        return;
    }
    try {
        cut.entries.push_back(
            {0, static_cast<std::uint32_t>(cut.chunk_bytes), static_cast<std::uint32_t>(size)});
    } catch (const std::bad_alloc&) {
        give_up_runs(runs);
        key_record(runs.step, record, message);
        return;
    }
    if (cut.entries.size() == 1) cut.messages = &message;
    std::memcpy(chunk_memory(runs) + cut.chunk_bytes, record, size);
    cut.chunk_bytes += size;
}

void finish_runs(message_list& list) {
    run_store& runs = *list.runs;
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
    runs.cut.chunks[0].reset();
    runs.cut.chunks[1].reset();
    runs.turn.gathered.reset();
    std::vector<run_entry>().swap(runs.cut.entries);
    std::vector<run_entry>().swap(runs.turn.entries);
    list.early_written = runs.leading.end;
}

bool start_runs(message_list& list, std::uint64_t memory, message_step step) {
    const std::uint64_t size = list.byte_count;
    if (list.plan.pass_size == 0 || memory == UINT64_MAX || memory < least_run_memory) return false;
    // The scratch file and the new file stand side by side at the end.
    const std::uint64_t needed = 2 * size + size / 64 + (std::uint64_t{16} << 20);
    if (platform::free_room(list.place) < needed) return false;
    std::unique_ptr<run_store, run_store_free> runs(
        new run_store(), run_store_free{[](run_store* store) { delete store; }});
    run_cut& cut = runs->cut;
    runs->step = step;
    cut.share = memory;
    cut.folder_bytes = size;
    runs->leading.file = list.early_file;
    const runs_shape shape = plan_runs(memory);
    cut.capacity = shape.chunk;
    cut.memory = shape.buffers;
    if (list.plan.list_room != UINT64_MAX && list.plan.list_room < 2 * cut.memory) return false;
    for (auto& chunk : cut.chunks) chunk = platform::take_scratch(cut.capacity);
    runs->turn.gathered = platform::take_scratch(cut.capacity);
    if (cut.chunks[0] == nullptr || cut.chunks[1] == nullptr || runs->turn.gathered == nullptr) {
        return false;
    }
    if (platform::create_scratch_file(list.place, runs->scratch)) return false;
    runs->direct = platform::bypass_cache(runs->scratch);
    if (list.plan.list_room != UINT64_MAX) list.plan.list_room -= cut.memory;
    // Without a thread to be had, each chunk is flushed as it is closed.
    start_helper(runs->flushing, [store = runs.get()] { flush_chunk(*store); });
    list.runs = std::move(runs);
    return true;
}

void abandon_runs(message_list& list) {
    if (list.runs == nullptr) return;
    join_flushing(*list.runs);
    give_up_runs(*list.runs);
    if (list.plan.list_room != UINT64_MAX) list.plan.list_room += list.runs->cut.memory;
    list.runs.reset();
}

}  // namespace chronfold
