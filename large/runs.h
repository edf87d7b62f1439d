// The sorted runs of a folder several times larger than memory, made while
// the folder is cut: each chunk of records, once it has its date keys, goes
// in key order to a scratch file beside the folder; a chunk whose records
// are in order already is left where it is, in the folder. The folder's
// last stretch, where memory allows, stays in memory instead. Saving then
// merges the runs and that stretch into the new file, each run read once
// from its start to its end: two reads and two writes in all, whatever the
// folder's size, where passes read the whole folder once more for each
// stretch of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "folder/folder.h"
#include "folder/message.h"
#include "folder/threads.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/write_behind.h"

namespace chronfold {

// `bytes` rounded up to the uncached alignment, where each run in the
// scratch file begins and ends.
std::uint64_t aligned_up(std::uint64_t bytes);

struct run_store {
    // Unnamed, and gone however the run ends.
    platform::new_file scratch;
    // Gives each record its date key, on the chunk's copy of it.
    message_step step = nullptr;
    // The records of the chunk being cut, and of the one before, which a
    // helper gives their keys, puts in key order into `gathered` and writes
    // meanwhile.
    platform::scratch_room chunks[2];
    platform::scratch_room gathered;
    int current = 0;
    std::size_t capacity = 0;
    // What the runs were given at the start: the record list and the merge
    // share as much again.
    std::uint64_t share = 0;
    std::uint64_t folder_bytes = 0;
    std::uint64_t chunk_start = 0;  // in the folder
    std::size_t chunk_bytes = 0;
    std::size_t records = 0;  // added so far
    // The folder's bytes from `held_start` to its end, where they fit beside
    // what the merge needs: they are cut into this copy and never written to
    // the scratch file, and the merge takes their records from here. Its
    // chunks are only keyed, one by one on the helper, and written early
    // where they go on the leading ones.
    platform::scratch_room held;
    std::uint64_t held_start = 0;
    struct entry {
        std::int64_t key;
        std::uint32_t offset;  // in the chunk
        std::uint32_t size;
    };
    std::vector<entry> entries;
    // The list's messages of the chunk's records, one for each entry; the
    // list does not move them while there are runs.
    folder_message* messages = nullptr;
    std::vector<entry> flushed;   // the helper's
    std::size_t flushed_run = 0;  // its run's number, or `held_chunk`
    // Where each run begins in the folder, and whether it lies in the
    // scratch file (else it is the folder's own bytes, in order already),
    // and where there.
    std::vector<std::uint64_t> starts;
    std::vector<unsigned char> in_scratch;
    std::vector<std::uint64_t> scratch_at;
    // The runs lie in the scratch file one after the other, each from a
    // multiple of the uncached alignment and padded to one, so that the file
    // can be written and read past the cache (`direct`) where the system
    // allows. A run in order already leaves its place empty.
    std::uint64_t scratch_end = 0;
    bool direct = false;
    // The memory the runs' buffers took of the list's room.
    std::uint64_t memory = 0;
    // Cleared where a run could not be made: saving falls back on passes.
    bool usable = true;
    // While the chunks come in key order from the folder's start, each is
    // written to the new file (`leading_file`) by the helper too: there they
    // are the sorted folder's start, as far as no later record goes before
    // them, and the save writes only what comes after. The first chunk out
    // of order, or a write that fails, ends it. The helper's, read once it
    // is joined.
    const platform::new_file* leading_file = nullptr;
    std::uint64_t leading_end = 0;  // the folder's bytes written there
    std::int64_t leading_last_key = 0;
    platform::write_behind leading_behind = platform::write_behind_from(0, true);
    // The helper's, read once its turn is waited for.
    bool flush_failed = false;
    bool flushed_in_order = false;
    // The chunk handed to the helper: its copy, where it began in the folder
    // and where its run goes in the scratch file, its size and its records
    // in the list. A chunk of the held stretch is only keyed.
    struct handed_chunk {
        const char* from = nullptr;
        std::uint64_t start = 0;
        std::uint64_t at = 0;
        std::size_t bytes = 0;
        folder_message* messages = nullptr;
        bool held = false;
    };
    handed_chunk handed;
    // Keys and writes each chunk while the next is cut. Last, so that it is
    // joined before anything it uses goes.
    work_helper flushing;
};

// Adds one record, `size` bytes at `offset` in the folder (its length field
// included), to the chunk being cut; records come in file order, and
// `message` is the record's own in the list. A full chunk becomes a run.
// The record gets its date key with its chunk's, on another thread, or at
// once where the runs are given up.
void add_to_runs(run_store& runs, const char* record, std::uint64_t offset, std::size_t size,
                 folder_message& message);

// How many of the runs lie in the scratch file.
std::size_t runs_in_scratch(const run_store& runs);

// A chunk of the stretch held in memory, which is no run.
constexpr std::size_t held_chunk = static_cast<std::size_t>(-1);

// The last chunk becomes a run, or is held; the runs are on their way to the
// disk, and every record added has its key. The chunks' memory goes, and
// where the runs were given up (`usable` cleared), the scratch file and the
// held stretch too.
void finish_runs(run_store& runs);

// Where the folder is several times larger than memory and its file system
// has room for a scratch file beside the new one, the cut that follows makes
// sorted runs of the folder in `list.runs`, with `memory` for their buffers;
// the records get their keys from `step` there, on another thread. False,
// and nothing made, where it does not.
bool start_runs(message_list& list, std::uint64_t memory, message_step step);

// Gives the runs up, and their memory back to the record list: the save
// then writes in passes.
void abandon_runs(message_list& list);

// Of the `lead` bytes of leading records that keep their place
// (leading_run_bytes), the ones the cut wrote to the new file already: a
// folder larger than memory whose leading chunks came in key order.
std::size_t leading_bytes_written(const message_list& list, std::size_t lead);

// The bytes of the folder's end that the runs hold in memory.
std::uint64_t held_bytes(const message_list& list);

}  // namespace chronfold
