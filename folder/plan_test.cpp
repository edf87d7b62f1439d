// Tests of the memory plan: what each part may take of the memory at hand.
#include "folder/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "folder/message.h"
#include "platform/files.h"

namespace chronfold {
namespace {

// The bound is the folder and half of it again, and it is inclusive: 1000 MiB asks for 1500, so a
// room of exactly 1500 MiB still means one go, and one MiB less means passes.
TEST(output_pass_size, is_one_go_while_the_folder_fits_and_a_quarter_of_the_memory_after) {
    constexpr std::uint64_t mib = 1 << 20;
    EXPECT_EQ(output_pass_size(1000 * mib, UINT64_MAX), 0u);
    EXPECT_EQ(output_pass_size(1000 * mib, 1500 * mib), 0u);
    // The quarter is not rounded to whole MiB: 1499 MiB gives 374.75 MiB.
    EXPECT_EQ(output_pass_size(1000 * mib, 1499 * mib), 1499 * mib / 4);
    EXPECT_EQ(output_pass_size(768 * mib, 256 * mib), 64 * mib);
    // A quarter of nothing would be 0, which means one go. Raising it to smallest_pass keeps the
    // two answers apart.
    EXPECT_EQ(output_pass_size(768 * mib, 0), 1 * mib);
}

// The memory plan's promises, each against what the part that takes the
// share relies on, not against the plan's own sums.

TEST(plan_memory, reads_what_fits_in_one_pass_and_else_in_passes_of_a_quarter_of_the_room) {
    // At 1496 MiB the 1000 MiB folder misses its 1500, so the pass is 374 MiB and the list gets
    // 1492. With 3 MiB of room the reserve is cut to those 3, so the list gets 0 rather than a
    // wrapped difference. The empty folder needs 0 bytes and fits even in no room, hence one pass.
    const struct {
        const char* what;
        std::uint64_t folder;
        std::uint64_t room;
        // Handed to plan_memory as can_pass: false gives one pass and leaves the list the whole
        // room, however small.
        bool mapped;
        std::size_t pass_size;  // 0: one pass
        // Passes keep the save's least memory from the list; no runs yet
        // take the list's room.
        std::uint64_t list_room;
    } cases[] = {
        {"the folder and half again fit", 1000 * mib, 1500 * mib, true, 0, 1500 * mib},
        {"the folder and half again do not fit", 1000 * mib, 1496 * mib, true, 374 * mib,
         1496 * mib - least_save_memory},
        {"a quarter of a small room is less than a MiB", 100 * mib, 3 * mib, true, mib, 0},
        {"no room at all", 100 * mib, 0, true, mib, 0},
        {"an empty folder", 0, 0, true, 0, 0},
        {"read into memory rather than mapped", 1000 * mib, mib, false, 0, mib},
        {"nothing tells the room", 3000 * mib, UINT64_MAX, true, 0, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const memory_plan plan = plan_memory(c.folder, c.room, c.mapped);
        EXPECT_EQ(plan.pass_size, c.pass_size);
        // The room stays whole even where the list gets less, because runs_share halves the room
        // and not list_room.
        EXPECT_EQ(plan.room, c.room);
        EXPECT_EQ(plan.list_room, c.list_room);
    }
}

// On a tmpfs the new file's pages stay in memory, whole pages of them:
// the list gets what they and the run's own memory leave, a folder whose
// copy leaves nothing is refused, and passes, which would save nothing
// there, are never planned, nor made at the save.
TEST(plan_memory, on_a_file_system_in_memory_keeps_room_for_the_new_file_and_never_passes) {
    // In the row of whole pages, 4097 bytes round up to 8192, and a room one byte above that and
    // run_own_memory leaves the list 1 byte, the least that still counts as fitting. A room
    // exactly filled leaves 0 and is refused.
    const struct {
        const char* what;
        std::uint64_t folder;
        std::uint64_t room;
        std::uint64_t list_room;
        bool fits;
    } cases[] = {
        {"room for both", 100 * mib, 1000 * mib, 1000 * mib - 100 * mib - run_own_memory, true},
        {"passes elsewhere", 800 * mib, 1000 * mib, 200 * mib - run_own_memory, true},
        {"whole pages", 4097, 8192 + run_own_memory + 1, 1, true},
        {"the copy alone fills the room", 100 * mib, 100 * mib + run_own_memory, 0, false},
        {"the copy is more than the room", 100 * mib, 50 * mib, 0, false},
        {"nothing tells the room", 3000 * mib, UINT64_MAX, UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passes are allowed here (the third argument), so a pass size of 0 comes from the file
        // system in memory and not from a folder that cannot be read again.
        const memory_plan plan = plan_memory(c.folder, c.room, true, true);
        EXPECT_EQ(plan.pass_size, 0u);
        EXPECT_EQ(plan.room, c.room);
        EXPECT_EQ(plan.list_room, c.list_room);
        EXPECT_EQ(plan.new_file_fits, c.fits);
        // A quarter of the room would call for passes elsewhere: 250 MiB at hand for a folder of
        // 800.
        EXPECT_EQ(plan_save(plan, c.folder, c.room / 4, true).pass_size, 0u);
    }
    // Elsewhere the copy's pages may leave memory: the list has the room
    // but what the save in passes needs at the least.
    EXPECT_TRUE(plan_memory(100 * mib, 50 * mib, true).new_file_fits);
    // The folder does not fit, so the reserve of 4 MiB comes off the room and 46 MiB are left.
    EXPECT_EQ(plan_memory(100 * mib, 50 * mib, true).list_room, 50 * mib - least_save_memory);
}

TEST(plan_save,
     keeps_the_plans_passes_at_most_and_turns_one_go_into_passes_where_the_cut_took_too_much) {
    // A plan of 250 MiB passes shrinks to 200 when 800 MiB are at hand, and to the smallest pass
    // of 1 MiB when nothing is. A plan of one go turns into passes of 374 MiB at 1496 MiB, four
    // short of the 1500 needed.
    const struct {
        const char* what;
        std::uint64_t folder;
        std::uint64_t room;
        std::uint64_t at_hand;  // at the save
        bool mapped;
        std::size_t pass_size;
        std::uint64_t memory;
    } cases[] = {
        {"one go, and what is left still holds the folder and half again", 1000 * mib, 2000 * mib,
         1500 * mib, true, 0, 1500 * mib},
        {"one go, but the cut took too much", 1000 * mib, 2000 * mib, 1496 * mib, true, 374 * mib,
         1496 * mib},
        {"read into memory: one go whatever the cut took", 1000 * mib, 2000 * mib, 100 * mib, false,
         0, 100 * mib},
        {"passes, the cut took nothing", 1000 * mib, 1000 * mib, 1000 * mib, true, 250 * mib,
         1000 * mib},
        {"passes, smaller for what the cut took", 1000 * mib, 1000 * mib, 800 * mib, true,
         200 * mib, 800 * mib},
        {"the cut took all the room", 1000 * mib, 1000 * mib, 0, true, mib, 0},
        {"nothing tells the room", 1000 * mib, UINT64_MAX, UINT64_MAX, true, 0, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const memory_plan plan = plan_memory(c.folder, c.room, c.mapped);
        const save_plan save = plan_save(plan, c.folder, c.at_hand, c.mapped);
        EXPECT_EQ(save.pass_size, c.pass_size);
        // The merge is told what is at hand unchanged, whether the save goes in passes or not.
        EXPECT_EQ(save.memory, c.memory);
        if (plan.pass_size != 0) {
            EXPECT_NE(save.pass_size, 0u) << "a folder planned in passes is written in passes";
            EXPECT_LE(save.pass_size, plan.pass_size);
        }
    }
    // A plan of smaller passes than the room would give keeps them.
    memory_plan small = plan_memory(1000 * mib, 1000 * mib, true);
    // Set by hand, as plan_memory would give 250 MiB here. The smaller of the two sizes wins, and
    // it is not raised to smallest_pass.
    small.pass_size = 40000;
    EXPECT_EQ(plan_save(small, 1000 * mib, 1000 * mib, true).pass_size, 40000u);
}

TEST(plan_runs, chunks_are_whole_mib_of_a_fifth_of_the_share_at_most_and_one_at_least) {
    // The shares lie around the roundings: 7 and 8 MiB both give a chunk of 1 MiB, 40 MiB and a
    // bit gives 8, and 1024 MiB gives 204, its fifth being 204.8.
    for (const std::uint64_t share : {std::uint64_t{0}, mib, least_run_memory, 8 * mib,
                                      40 * mib + 12345, 1024 * mib, 5 * 1024 * mib + 1}) {
        SCOPED_TRACE(std::to_string(share) + " bytes for the runs");
        const runs_shape shape = plan_runs(share);
        const std::uint64_t chunk = shape.chunk;
        EXPECT_GE(chunk, mib);
        EXPECT_EQ(chunk % mib, 0u);
        // Below 5 MiB a fifth is less than a MiB and the lower limit of one MiB decides, so the
        // chunk may exceed its fifth.
        if (share >= 5 * mib) {
            EXPECT_LE(5 * chunk, share);
            EXPECT_GT(5 * (chunk + mib), share) << "the largest whole MiB within a fifth";
        }
        // Two chunks and the gathered copy, and the list's growth beside
        // them, are taken from the list's room.
        EXPECT_EQ(shape.buffers, 4 * chunk);
        // For very small shares the four chunks' worth, 4 MiB, is more than the share itself, so
        // this is asked from least_run_memory on.
        if (share >= least_run_memory) {
            EXPECT_LT(shape.buffers, share);
        }
    }
    // Half of the room of 40 MiB, not of the 36 that the save's reserve leaves the list.
    EXPECT_EQ(runs_share(plan_memory(1000 * mib, 40 * mib, true)), 20 * mib);
    // The mark for an unknown room must pass through unhalved, since held_limit compares the share
    // with it.
    EXPECT_EQ(runs_share(plan_memory(1000 * mib, UINT64_MAX, true)), UINT64_MAX);
}

TEST(held_limit, leaves_the_list_and_the_merge_their_room_and_holds_nothing_before_the_cut) {
    // Each of the three rows that hold something is decided by another of held_limit's bounds.
    // With 24 bytes a folder_message and a room of 40 MiB, the first is half of what a list of
    // 180000 bytes leaves. In the second the list grows to about 27.9 MiB, and 8 MiB for the last
    // chunk and its copy leave about 4.1. In the third, 17 runs need 34 MiB, which leaves a little
    // under 6.
    const struct {
        const char* what;
        std::uint64_t share;
        std::size_t chunk;
        std::uint64_t folder;
        std::uint64_t cut;
        std::size_t records;
        std::size_t in_scratch;
        bool holds;
    } cases[] = {
        {"nothing cut yet", 20 * mib, 4 * mib, 30 * mib, 0, 0, 0, false},
        {"nothing tells the room", UINT64_MAX, 4 * mib, 30 * mib, 8 * mib, 2000, 1, false},
        {"no room", 0, mib, 30 * mib, 8 * mib, 2000, 1, false},
        {"room for the end beside the merge", 20 * mib, 4 * mib, 30 * mib, 8 * mib, 2000, 1, true},
        {"a list that leaves little beside the last chunk", 20 * mib, 4 * mib, 100 * mib, 10 * mib,
         122000, 0, true},
        {"the merge of many runs leaves a little", 20 * mib, 4 * mib, 100 * mib, 34 * mib, 1000, 17,
         true},
        {"the merge of many runs needs it all", 4 * mib, mib, 30 * mib, 26 * mib, 17000, 26, false},
        {"the list will fill the room", 20 * mib, 4 * mib, 1024 * mib, mib, 20000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t held =
            held_limit(c.share, c.chunk, c.folder, c.cut, c.records, c.in_scratch);
        // Zero would meet each upper bound below, so whether something is held has to be checked
        // by itself.
        EXPECT_EQ(held > 0, c.holds) << held;
        // This also keeps out the rows where the sums below would divide by a cut of 0 or wrap
        // when the share is doubled.
        if (held == 0) continue;
        // The list at the end, in whole bytes, at the records' average size
        // so far.
        const std::uint64_t room = 2 * c.share;
        // Worked in doubles in the same order as in held_limit, so both round alike and the bounds
        // below can be exact to the byte.
        const auto list =
            static_cast<std::uint64_t>(static_cast<double>(c.records) * sizeof(folder_message) *
                                       static_cast<double>(c.folder) / static_cast<double>(c.cut));
        EXPECT_LE(held, (room - list) / 2) << "half of what the list leaves at most";
        // Written as a sum: with the list and the merge taken from the room instead, the unsigned
        // difference could wrap to a huge limit and hide a failure.
        EXPECT_LE(held + list + 2 * mib * c.in_scratch, room)
            << "2 MiB a run in the scratch file left for the merge";
        EXPECT_LE(held + list + 2 * std::uint64_t{c.chunk}, room)
            << "the last chunk and its gathered copy beside it";
    }
}

TEST(plan_reader, two_buffers_take_an_eighth_of_the_memory_at_most_in_chunks_of_4_mib_at_most) {
    // No memory gives the smallest shape: a chunk of 16 alignment units and an overlap of one, so
    // a buffer of 17.
    const reader_shape least = plan_reader(0);
    const std::size_t least_buffer = least.chunk + least.overlap;
    // The sizes below must stay in ascending order, as each chunk is compared with the one before.
    std::size_t chunk_before = 0;
    for (const std::size_t memory :
         {std::size_t{0}, least_buffer, 16 * least_buffer - 1, 16 * least_buffer, 18 * least.chunk,
          std::size_t{5} << 20, std::size_t{40} << 20, std::size_t{72} << 20, std::size_t{1} << 30,
          SIZE_MAX}) {
        SCOPED_TRACE(std::to_string(memory) + " bytes for the reader");
        const reader_shape shape = plan_reader(memory);
        EXPECT_LE(shape.chunk, reader_chunk);
        EXPECT_GE(shape.chunk, chunk_before) << "more memory, never smaller chunks";
        chunk_before = shape.chunk;
        EXPECT_EQ(shape.overlap, shape.chunk / 16);
        // Holds because the chunk is a multiple of 16 units, which makes its sixteenth a whole
        // number of units too.
        EXPECT_EQ((shape.chunk + shape.overlap) % platform::uncached_alignment, 0u)
            << "read past the cache in whole units";
        // From 16 of the least buffers on, the eighth has room for two. Exactly there both sides
        // are 34 units; below it the smallest chunk is kept and takes more than the eighth.
        if (memory / 8 >= 2 * least_buffer) {
            EXPECT_LE(2 * (shape.chunk + shape.overlap), memory / 8);
        }
    }
    // 72 MiB is the least memory that gives full chunks, as the chunk is an eighteenth of it.
    EXPECT_EQ(plan_reader(std::size_t{72} << 20).chunk, reader_chunk)
        << "chunks of 4 MiB where memory is not short";
}

TEST(plan_merge, the_output_takes_an_eighth_of_the_memory_and_the_runs_half_or_a_sixth) {
    // For 40 MiB, 30 runs and direct reads, each run gets a thirtieth of 20 MiB, 699050 bytes,
    // rounded down to 170 pages or 696320 bytes.
    for (const std::uint64_t memory :
         {std::uint64_t{0}, std::uint64_t{64} << 10, 8 * mib, 40 * mib, 1024 * mib})
        for (const std::size_t in_scratch : {0, 1, 2, 30, 1000})
            for (const bool direct : {true, false}) {
                SCOPED_TRACE(std::to_string(memory) + " bytes, " + std::to_string(in_scratch) +
                             " runs in the scratch file" + (direct ? ", read past the cache" : ""));
                const merge_shape shape = plan_merge(memory, in_scratch, direct);
                const std::uint64_t output = shape.output;
                const std::uint64_t run_buffer = shape.run_buffer;
                EXPECT_GE(output, 4096u);
                // plan_merge rounds to 4096 while this asks for the platform's unit, so it holds
                // where that unit divides 4096.
                EXPECT_EQ(output % platform::uncached_alignment, 0u);
                if (memory / 16 >= 4096) {
                    EXPECT_LE(2 * output, memory / 8)
                        << "two buffers and two stretches on their way to the disk";
                }
                // A run is read in whole units of the alignment into its buffer.
                EXPECT_GE(run_buffer, platform::uncached_alignment);
                EXPECT_EQ(run_buffer % platform::uncached_alignment, 0u);
                const std::uint64_t share = direct ? memory / 2 : memory / 6;
                // No runs count as one, as in plan_merge, which keeps the division below from
                // dividing by 0.
                const std::uint64_t runs = std::max<std::size_t>(in_scratch, 1);
                // With too many runs for the share, each still gets a page of 4096 bytes and
                // together they exceed it: 64 KiB cached and 1000 runs would be 10 bytes a run.
                if (share / runs >= platform::uncached_alignment) {
                    EXPECT_LE(runs * run_buffer, share);
                }
                // Starts at 2, since 0 and 1 runs give the same buffer and one less than 0 would
                // wrap to a huge count.
                if (in_scratch > 1) {
                    EXPECT_GE(plan_merge(memory, in_scratch - 1, direct).run_buffer, run_buffer)
                        << "fewer runs, larger buffers";
                }
            }
}

}  // namespace
}  // namespace chronfold
