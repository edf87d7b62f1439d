// The sorted runs of a folder several times larger than memory, made while
// the folder is cut: each chunk of records, once it has its date keys, goes
// in key order to a scratch file beside the folder; a chunk whose records
// are in order already is left where it is, in the folder. Saving then merges the runs into the new
// file, each read once from its start to its end: two reads and two writes in all, whatever the
// folder's size, where passes read the whole folder once more for each stretch of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "folder/threads.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace chronfold {

struct run_store {
    // Unnamed, and gone however the run ends.
    platform::new_file scratch;
    // The records of the chunk being cut, and of the one before, which a
    // helper puts in key order into `gathered` and writes meanwhile.
    platform::scratch_room chunks[2];
    platform::scratch_room gathered;
    int current = 0;
    std::size_t capacity = 0;
    std::uint64_t chunk_start = 0;  // in the folder
    std::size_t chunk_bytes = 0;
    struct entry {
        std::int64_t key;
        std::uint32_t offset;  // in the chunk
        std::uint32_t size;
    };
    std::vector<entry> entries;
    std::vector<entry> flushed;  // the helper's
    helper_threads flushing;
    // Where each run begins in the folder, and whether it lies in the
    // scratch file (else it is the folder's own bytes, in order already),
    // and where there.
    std::vector<std::uint64_t> starts;
    std::vector<unsigned char> in_scratch;
    std::vector<std::uint64_t> scratch_at;
    // The runs lie in the scratch file one after the other, each from a
    // multiple of the uncached alignment and padded to one, so that the file
    // can be written and read past the cache (`direct`) where the system
    // allows.
    std::uint64_t scratch_end = 0;
    bool direct = false;
    // The memory the runs' buffers took of the list's room.
    std::uint64_t memory = 0;
    // Cleared where a run could not be made: saving falls back on passes.
    bool usable = true;
    bool flush_failed = false;  // the helper's, read once it is joined
};

// Adds one record, `size` bytes at `offset` in the folder (its length field
// included) with its date key, to the chunk being cut; records come in file
// order. A full chunk becomes a run.
void add_to_runs(run_store& runs, const char* record, std::uint64_t offset, std::size_t size,
                 std::int64_t key);

// The last chunk becomes a run; the runs are on their way to the disk.
void finish_runs(run_store& runs);

}  // namespace chronfold
