// What a run may take of memory, worked out in one place: whether the folder
// is read in one pass or, being too large for memory, once in file order and
// written from sorted runs or in passes; and how the memory at hand is shared
// out among the record list, the runs' chunks, the end of the folder held
// in memory, the reader's buffers, the merge and the passes' writer.
//
// The plan is made once, when the folder is opened, from the memory at hand
// then and the folder's size. Each part reads its share from here, and the
// save reckons what it may use from the plan and what the cut took.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chronfold {

inline constexpr std::uint64_t mib = std::uint64_t{1} << 20;

struct memory_plan {
    // The memory the run could take when the folder was opened; UINT64_MAX
    // where nothing tells.
    std::uint64_t room = UINT64_MAX;
    // 0 where the folder is read in one pass and written in one go; else the
    // size of a pass's stretch of output, and of the reader's memory.
    std::size_t pass_size = 0;
    // What the record list may take: the room, less the runs' buffers while
    // there are runs, and less what is kept for a save in passes.
    std::uint64_t list_room = UINT64_MAX;
    // Kept from the list for a save in passes (least_save_memory), or 0.
    std::uint64_t save_reserve = 0;
    // The new file's pages can never leave memory (a folder on a tmpfs):
    // the room keeps them, and passes would save nothing.
    bool new_file_in_memory = false;
    // False where those pages leave no room for the records: the folder is
    // refused before anything is made.
    bool new_file_fits = true;
};

// The plan for a folder of `folder_bytes` bytes with `room` bytes at hand.
// Passes need a mapped folder, which they read again, and the way of a
// folder too large for memory (`can_pass`): without, a folder is read in one
// pass and written in one go whatever the room. A folder read into memory
// rather than mapped is in memory already. Where the folder's file system
// keeps its files in memory (`new_file_in_memory`), the new file takes as
// much of the room as the folder, for good, and the record list may take
// what is left (the sort takes its second array only from what it finds at
// hand, and gives it back before the writes), so that a folder whose sorted
// copy cannot fit is refused at once or as the list grows, not killed
// while it is written.
memory_plan plan_memory(std::uint64_t folder_bytes, std::uint64_t room, bool can_pass,
                        bool new_file_in_memory = false);

// The smallest stretch of output a pass writes.
inline constexpr std::uint64_t smallest_pass = mib;

// What a save in passes takes at the least beside the record list: the
// pass buffer, the pass's written pages on their way to the disk, and those
// of the pass before until they are dropped, each of the smallest pass, and
// the reader's buffers. Where the folder is read in passes, the list is kept
// from this much of the room.
inline constexpr std::uint64_t least_save_memory = 4 * smallest_pass;

// Beside the list and the new file on a file system in memory: the run's
// own buffers and the helper threads' stacks.
inline constexpr std::uint64_t run_own_memory = 4 * mib;

// The pass size for a folder of `folder_bytes` bytes with `available` bytes
// of memory at hand (UINT64_MAX where nothing tells): 0 while the folder and
// the new file fit beside each other.
std::size_t output_pass_size(std::size_t folder_bytes, std::uint64_t available);

// What the save may use, with `at_hand` bytes of memory at hand then: the
// plan's pass size, made smaller, or passes instead of one go, where that
// no longer holds the folder and the new file; and the merge's memory. The
// memory is asked for again at the save, not reckoned from the plan: the
// record list, the folder's end held in memory and, in a memory cgroup, the
// pages of what was read and written have taken their part of the room,
// and a merge that counted on the rest took the pages its reads needed.
struct save_plan {
    std::size_t pass_size = 0;
    std::uint64_t memory = UINT64_MAX;
};
save_plan plan_save(const memory_plan& plan, std::uint64_t folder_bytes, std::uint64_t at_hand,
                    bool can_pass);

// Sorted runs (large/runs.h) take half of the room for their buffers; the
// record list grows beside them.
std::uint64_t runs_share(const memory_plan& plan);

// The runs' chunks for a share of `memory`: two chunks (one being cut, one
// on its way to the disk) and a gathered copy take a fifth of it each at
// most, in whole MiB, and the record list must grow within what the four
// chunks' worth leaves.
struct runs_shape {
    std::size_t chunk = 0;
    std::uint64_t buffers = 0;  // taken from the list's room
};
runs_shape plan_runs(std::uint64_t memory);

// Below this the chunks would be too small to pay: two chunks, one in key
// order and one on its way to the disk, beside the reader's buffers.
inline constexpr std::uint64_t least_run_memory = 7 * mib;

// The most of the folder's end that may stay in memory, once its bytes from
// `cut` on are all that is left to cut, with `records` records cut so far
// and `in_scratch` runs in the scratch file. The runs took half of the room
// (`share`); the held copy shares the whole of it with the record list and
// the merge. It takes half of what the list will leave at most, and no more
// than leaves the merge a MiB a read for each run in the scratch file (the
// runs' buffers share half of its memory). Until the last run is written,
// its chunk and its gathered copy stay beside it.
std::uint64_t held_limit(std::uint64_t share, std::size_t chunk, std::uint64_t folder_bytes,
                         std::uint64_t cut, std::size_t records, std::size_t in_scratch);

// The uncached reader's buffers for `memory`: two of a chunk and a
// sixteenth (the overlap, where the records that begin in the chunk and end
// a little after it are read with it) each, an eighth of `memory` at most,
// in whole units of the uncached alignment. Chunks are 4 MiB, less where
// memory is very short.
inline constexpr std::size_t reader_chunk = std::size_t{4} << 20;
struct reader_shape {
    std::size_t chunk = reader_chunk;
    std::size_t overlap = reader_chunk / 16;
};
reader_shape plan_reader(std::size_t memory);

// The merge's buffers for `memory`. The output goes out in large writes,
// each waited for only once the next one is made: its two buffers and two
// buffers' worth on their way to the disk take a quarter of the memory at most.
// The `in_scratch` runs in the scratch file share the rest, one buffer
// each, the larger the fewer reads: half of the memory where they are read
// past the cache (`direct`), else a sixth, with as much again for the next
// buffer of each, read ahead.
struct merge_shape {
    std::size_t output = 0;
    std::size_t run_buffer = 0;
};
merge_shape plan_merge(std::uint64_t memory, std::size_t in_scratch, bool direct);

}  // namespace chronfold
