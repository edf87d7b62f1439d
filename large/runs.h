// The sorted runs of a folder several times larger than memory, made while
// the folder is cut: each chunk of records, once it has its date keys, goes
// in key order to a scratch file beside the folder; a chunk whose records
// are in order already is left where it is, in the folder. The folder's
// end, where memory allows, stays in memory instead. Saving then merges the
// runs and that end into the new file, each run read once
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

// A record of a chunk: its date key, and where it lies in the chunk's copy.
struct run_entry {
    std::int64_t key;
    std::uint32_t offset;
    std::uint32_t size;
};

// A chunk of the folder's end held in memory, which is no run.
constexpr std::size_t held_chunk = static_cast<std::size_t>(-1);

// The cut's own: the chunk being cut, and what it has cut so far.
struct run_cut {
    // The records of the chunk being cut, and of the one before, which the
    // helper's turn has.
    platform::scratch_room chunks[2];
    int current = 0;
    std::size_t capacity = 0;
    // What the runs were given at the start: the record list and the merge
    // share as much again.
    std::uint64_t share = 0;
    std::uint64_t folder_bytes = 0;
    std::uint64_t chunk_start = 0;  // in the folder
    std::size_t chunk_bytes = 0;
    std::size_t records = 0;  // added so far
    std::vector<run_entry> entries;
    // The list's messages of the chunk's records, one for each entry; the
    // list does not move them while there are runs.
    folder_message* messages = nullptr;
    // The memory the runs' buffers took of the list's room.
    std::uint64_t memory = 0;
};

// A chunk's turn on the helper: what it is handed, and what it gives back,
// which the cut reads only once the turn is waited for (join_flushing in
// runs.cpp, the one place). The chunk's copy, where it began in the folder
// and where its run goes in the scratch file, its size, its records in the
// list and their entries, and its run's number; a chunk of the held end
// is only keyed.
struct chunk_turn {
    const char* from = nullptr;
    std::uint64_t start = 0;
    std::uint64_t at = 0;
    std::size_t bytes = 0;
    folder_message* messages = nullptr;
    std::vector<run_entry> entries;
    std::size_t run = 0;  // or `held_chunk`
    // Where the turn puts the records in key order before they are written.
    platform::scratch_room gathered;
    // What the turn gives back.
    bool failed = false;
    bool in_order = false;
};

// While the chunks come in key order from the folder's start, each is
// written to the new file by the helper too: there they are the sorted
// folder's start, as far as no later record goes before them, and the save
// writes only what comes after. The first chunk out of order, or a write
// that fails, ends it. The helper's from turn to turn; read once the helper
// is stopped.
struct leading_writes {
    const platform::new_file* file = nullptr;
    std::uint64_t end = 0;  // the folder's bytes written there
    std::int64_t last_key = 0;
    platform::write_behind behind = platform::write_behind_from(0, true);
};

// The runs of a folder: first what the merge reads, made by the cut and
// complete once finish_runs returns; then the cut's own, the helper's turn,
// and the helper itself. The helper touches only its turn, the leading
// writes, and the scratch file and `step`, which are set before it starts.
struct run_store {
    // Unnamed, and gone however the run ends.
    platform::new_file scratch;
    // Gives each record its date key, on the chunk's copy of it.
    message_step step = nullptr;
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
    // The folder's bytes from `held_start` to its end, where they fit beside
    // what the merge needs: they are cut into this copy and never written to
    // the scratch file, and the merge takes their records from here. Its
    // chunks are only keyed, one by one on the helper, and written early
    // where they go on the leading ones.
    platform::scratch_room held;
    std::uint64_t held_start = 0;
    // Cleared where a run could not be made: saving falls back on passes.
    bool usable = true;

    run_cut cut;
    chunk_turn turn;
    leading_writes leading;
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

// Gives one record its key at once, from a copy of it at `record` (its
// length field first), which the list's message does not point to.
void key_record(message_step step, const char* record, folder_message& message);

// How many of the runs lie in the scratch file.
std::size_t runs_in_scratch(const run_store& runs);

// The last chunk becomes a run, or is held; the runs are on their way to the
// disk, and every record added has its key. The chunks' memory goes, and
// where the runs were given up (`usable` cleared), the scratch file and the
// held end too. The list learns what the runs wrote early to its new
// file.
void finish_runs(message_list& list);

// Where the folder is several times larger than memory and its file system
// has room for a scratch file beside the new one, the cut that follows makes
// sorted runs of the folder in `list.runs`, with `memory` for their buffers;
// the records get their keys from `step` there, on another thread. False,
// and nothing made, where it does not.
bool start_runs(message_list& list, std::uint64_t memory, message_step step);

// Gives the runs up, and their memory back to the record list: the save
// then writes in passes.
void abandon_runs(message_list& list);

}  // namespace chronfold
