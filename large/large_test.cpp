// Tests of the path of a folder too large for memory: the cut for passes, the passes, the sorted
// runs, the folder's end held in memory and the merge, each against the bytes of the plain cut or
// of writing in one go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "folder/folder.h"
#include "folder/message.h"
#include "folder/plan.h"
#include "large/large.h"
#include "large/merge.h"
#include "large/passes.h"
#include "large/runs.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "testing/folder_fixtures.h"
#include "testing/test_support.h"
#include "testing/write_faults.h"

namespace chronfold {
namespace {

using namespace chronfold::testing;

TEST_F(scratch, writing_in_passes_gives_the_bytes_of_one_go) {
    shuffled_folder f;
    make_shuffled_folder(f);
    f.list.bytes = {f.bytes.data(), folder_bytes_release{0, false}};  // the test's own bytes
    const std::size_t lead = leading_run_bytes(f.list);
    ASSERT_GT(lead, 20u * 4);
    for (const std::size_t pass_size : {std::size_t{1}, std::size_t{500}, std::size_t{4096},
                                        std::size_t{100000}, std::size_t{1} << 30}) {
        // The leading bytes may be in the file already, shared with the folder.
        for (const std::size_t skip : {std::size_t{0}, std::size_t{1}, lead / 2, lead}) {
            SCOPED_TRACE("passes of " + std::to_string(pass_size) + " bytes, " +
                         std::to_string(skip) + " bytes there already");
            platform::folder_place place;
            ASSERT_EQ(platform::open_place((dir + "/f").c_str(), place).status,
                      platform::read_status::opened);
            expect_written(place, f.expected, skip, [&](const platform::new_file& file) {
                return write_records_in_passes(file, f.list, skip, pass_size);
            });
        }
    }
    static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
}

// Sorts records by their place in the folder.
void put_in_file_order(std::vector<folder_message>& m) {
    std::sort(m.begin(), m.end(),
              [](const folder_message& a, const folder_message& b) { return a.text < b.text; });
}

// Where the shuffled list has each record of the folder, by the number its
// text ends in: the date key of the runs' tests.
std::vector<std::int64_t> list_place_of_record;

void key_by_list_place(folder_message& message) {
    const std::string_view text = message_text(message);
    const std::size_t digits = text.find_last_not_of("0123456789") + 1;  // 0 where none
    message.date_key = list_place_of_record.at(std::stoul(std::string(text.substr(digits))));
}

// The test's own bytes as a folder larger than memory, at `directory`/f:
// whether its place opened. The bytes are the test's, not to be freed.
bool as_folder_larger_than_memory(shuffled_folder& f, const std::string& directory) {
    f.list.bytes = {f.bytes.data(), folder_bytes_release{0, false}};
    f.list.byte_count = f.bytes.size();
    f.list.plan.pass_size = 1;
    return platform::open_place((directory + "/f").c_str(), f.list.place).status ==
           platform::read_status::opened;
}

// The runs as the cut makes them: each record, in file order, keyed with
// where the list has it.
bool make_runs(shuffled_folder& f, std::uint64_t memory) {
    list_place_of_record.assign(f.list.messages.size(), 0);
    std::vector<folder_message> in_file_order = f.list.messages;
    for (std::size_t i = 0; i < in_file_order.size(); ++i) {
        in_file_order[i].date_key = static_cast<std::int64_t>(i);
    }
    put_in_file_order(in_file_order);
    for (std::size_t i = 0; i < in_file_order.size(); ++i) {
        list_place_of_record[i] = std::exchange(in_file_order[i].date_key, -1);
    }
    if (!start_runs(f.list, memory, key_by_list_place)) return false;
    for (folder_message& m : in_file_order) {
        const char* record = m.text - 4;
        add_to_runs(*f.list.runs, record, static_cast<std::uint64_t>(record - f.bytes.data()),
                    4 + static_cast<std::size_t>(m.length), m);
    }
    finish_runs(f.list);
    // Every record has its key, made with its chunk or at once.
    for (std::size_t i = 0; i < in_file_order.size(); ++i) {
        EXPECT_EQ(in_file_order[i].date_key, list_place_of_record[i]) << "record " << i;
    }
    return f.list.runs->usable;
}

TEST_F(scratch, writing_from_runs_gives_the_bytes_of_one_go) {
    // Some 30 MB with records of up to 300 KB: with chunks of a mebibyte,
    // thirty runs are merged; the first chunk's records are in order and
    // stay in the folder.
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    for (const std::uint64_t memory : {8 * mib, 40 * mib, 1024 * mib}) {
        shuffled_folder f;
        make_shuffled_folder(f, 20000, 1000);
        ASSERT_TRUE(as_folder_larger_than_memory(f, dir));
        const std::size_t lead = leading_run_bytes(f.list);
        ASSERT_GT(lead, 20u * 4);
        ASSERT_TRUE(make_runs(f, memory));
        // On Windows it has a name while it is open, and goes with its handle.
        if (!on_windows) {
            EXPECT_EQ(directory_entries(dir), std::vector<std::string>{})
                << "the scratch file has no name";
        }
        for (const std::size_t skip : {std::size_t{0}, std::size_t{1}, lead / 2, lead}) {
            SCOPED_TRACE(std::to_string(memory) + " bytes of memory, " + std::to_string(skip) +
                         " bytes there already");
            expect_written(f.list.place, f.expected, skip, [&](const platform::new_file& file) {
                return write_records_from_runs(file, f.list, skip, memory);
            });
        }
        f.list.runs.reset();
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{});
        static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
    }
}

TEST_F(scratch, runs_of_records_in_order_stay_in_the_folder) {
    shuffled_folder f;
    make_shuffled_folder(f, 20000, 1000);
    put_in_file_order(f.list.messages);
    ASSERT_TRUE(as_folder_larger_than_memory(f, dir));
    ASSERT_TRUE(make_runs(f, 8 << 20));
    EXPECT_GT(f.list.runs->starts.size(), 20u);
    for (const unsigned char in_scratch : f.list.runs->in_scratch) EXPECT_EQ(in_scratch, 0);
    expect_written(f.list.place, f.bytes, 0, [&](const platform::new_file& file) {
        return write_records_from_runs(file, f.list, 0, 8 << 20);
    });
    static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
}

// Merges the runs into `file` after its first `skip` bytes, which the cut
// wrote, and checks that the finished file is the one-pass result; the file
// goes then.
void expect_merged(shuffled_folder& f, platform::new_file& file, std::size_t skip,
                   std::uint64_t memory) {
    EXPECT_EQ(write_records_from_runs(file, f.list, skip, memory).code, 0);
    ASSERT_EQ(platform::finish_file(file).code, 0);
    EXPECT_TRUE(read_file(file.path) == f.expected) << "not the one-pass result";
    platform::remove_new_file(file);
}

// Chunks in key order from the folder's start on are written to the new
// file as they are keyed; the save then writes what comes after the records
// that keep their place, and the new file is the one-pass result whatever
// order the records are in.
TEST_F(scratch, leading_chunks_in_order_are_written_early_and_the_rest_after_them) {
    const struct {
        const char* what;
        void (*arrange)(std::vector<folder_message>&);
        bool all_early;  // every chunk is written early
    } cases[] = {
        {"in order", put_in_file_order, true},
        {"in order, the last record first",
         [](std::vector<folder_message>& m) {
             put_in_file_order(m);
             std::rotate(m.begin(), m.end() - 1, m.end());
         },
         false},
        {"in order, the newest 1% reversed",
         [](std::vector<folder_message>& m) {
             put_in_file_order(m);
             std::reverse(m.end() - static_cast<std::ptrdiff_t>(m.size() / 100), m.end());
         },
         false},
        {"two halves swapped, each in order",
         [](std::vector<folder_message>& m) {
             put_in_file_order(m);
             std::rotate(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(m.size() / 2), m.end());
         },
         false},
        {"shuffled after the first twenty", [](std::vector<folder_message>&) {}, false},
    };
    // Chunks of a mebibyte, all of them runs; chunks of 8 MiB, and the
    // folder's end held in memory.
    for (const std::uint64_t memory : {std::uint64_t{8} << 20, std::uint64_t{40} << 20})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(memory) + " bytes of memory");
            shuffled_folder f;
            make_shuffled_folder(f, 20000, 1000);
            c.arrange(f.list.messages);
            f.expected = records_in_list_order(f.list);
            ASSERT_TRUE(as_folder_larger_than_memory(f, dir));
            platform::new_file file;
            ASSERT_EQ(platform::create_file_beside(f.list.place, file).code, 0);
            f.list.early_file = &file;
            ASSERT_TRUE(make_runs(f, memory));
            const std::uint64_t early = f.list.runs->leading.end;
            const std::size_t lead = leading_run_bytes(f.list);
            if (c.all_early) {
                EXPECT_EQ(early, f.bytes.size());
            } else if (lead > (std::size_t{2} << 20)) {
                // Written early as far as the order holds, but for the last chunk.
                EXPECT_GT(early, 0u);
            }
            expect_merged(f, file, leading_bytes_written(f.list, lead), memory);
            f.list.runs.reset();
            static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
        }
}

// The folder's end, where it fits beside the record list and what the merge
// needs, stays in memory: it is never written to the scratch file, and the
// merge takes its records from there.
TEST_F(scratch,
       the_folders_end_is_held_in_memory_where_it_fits_and_not_written_to_the_scratch_file) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const struct {
        const char* what;
        std::uint64_t memory;  // chunks of a fifth of it
        int long_every;
        std::size_t long_size;
        bool held;
    } cases[] = {
        {"room for the end beside the merge", 40 * mib, 1000, 300000, true},
        {"records larger than a chunk, one in the end", 40 * mib, 6000, 9 * mib, true},
        {"thirty runs that the merge needs its room for", 8 * mib, 1000, 300000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shuffled_folder f;
        make_shuffled_folder(f, 20000, c.long_every, c.long_size);
        ASSERT_TRUE(as_folder_larger_than_memory(f, dir));
        ASSERT_TRUE(make_runs(f, c.memory));
        const run_store& runs = *f.list.runs;
        ASSERT_EQ(runs.held != nullptr, c.held);
        if (c.held) {
            EXPECT_GT(runs.held_start, 0u);
            EXPECT_LT(runs.held_start, f.bytes.size());
            EXPECT_LT(runs.starts.back(), runs.held_start);
            // Each run padded to the alignment at most.
            EXPECT_LE(runs.scratch_end,
                      runs.held_start + runs.starts.size() * platform::uncached_alignment)
                << "only what lies before the held end is in the scratch file";
            if (c.long_size > runs.cut.capacity) {
                bool long_one_held = false;
                for (const folder_message& m : f.list.messages) {
                    long_one_held |=
                        static_cast<std::size_t>(m.length) > runs.cut.capacity &&
                        static_cast<std::uint64_t>(m.text - f.bytes.data()) > runs.held_start;
                }
                EXPECT_TRUE(long_one_held);
            }
        }
        const std::size_t lead = leading_run_bytes(f.list);
        for (const std::size_t skip : {std::size_t{0}, lead}) {
            SCOPED_TRACE(std::to_string(skip) + " bytes there already");
            expect_written(f.list.place, f.expected, skip, [&](const platform::new_file& file) {
                return write_records_from_runs(file, f.list, skip, c.memory);
            });
        }
        f.list.runs.reset();
        static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
    }
}

// A chunk in order that goes before the chunks written early ends them:
// the folder's first chunk and the rest change places in the list, so that
// every chunk is in order but the second goes before the first.
TEST_F(scratch, a_chunk_in_order_that_goes_before_the_earlier_ones_is_not_written_early) {
    constexpr std::uint64_t memory = std::uint64_t{8} << 20;
    shuffled_folder f;
    make_shuffled_folder(f, 20000, 1000);
    put_in_file_order(f.list.messages);
    ASSERT_TRUE(as_folder_larger_than_memory(f, dir));
    // Where the second chunk begins.
    ASSERT_TRUE(make_runs(f, memory));
    ASSERT_GT(f.list.runs->starts.size(), 2u);
    const std::uint64_t second = f.list.runs->starts[1];
    f.list.runs.reset();
    const auto first_of_second =
        std::find_if(f.list.messages.begin(), f.list.messages.end(), [&](const folder_message& m) {
            return static_cast<std::uint64_t>(m.text - 4 - f.bytes.data()) == second;
        });
    ASSERT_NE(first_of_second, f.list.messages.end());
    std::rotate(f.list.messages.begin(), first_of_second, f.list.messages.end());
    f.expected = records_in_list_order(f.list);

    platform::new_file file;
    ASSERT_EQ(platform::create_file_beside(f.list.place, file).code, 0);
    f.list.early_file = &file;
    ASSERT_TRUE(make_runs(f, memory));
    EXPECT_EQ(f.list.runs->leading.end, second) << "only the first chunk is written early";
    EXPECT_EQ(leading_bytes_written(f.list, leading_run_bytes(f.list)), 0u);
    expect_merged(f, file, 0, memory);
    f.list.runs.reset();
    static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
}

TEST_F(scratch, runs_given_up_when_the_scratch_file_fills_leave_every_record_keyed) {
    // Some 30 MB in chunks of a mebibyte: the disk fills at the first run,
    // at a later one, or never. Where it fills, the records of the chunk
    // being cut and those after it are keyed at once, and the passes write
    // what one go would.
    // With chunks of 8 MiB, the folder's end after the first chunk is held
    // in memory: there the first run's failed write is found once the held
    // stretch is being cut.
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    for (const std::uint64_t memory : {8 * mib, 40 * mib})
        for (const std::uint64_t budget : {std::uint64_t{0}, 7 * mib, UINT64_MAX}) {
            SCOPED_TRACE("writes fail after " + std::to_string(budget) + " bytes, " +
                         std::to_string(memory) + " bytes of memory");
            shuffled_folder f;
            make_shuffled_folder(f, 20000, 1000);
            ASSERT_TRUE(as_folder_larger_than_memory(f, dir));
            fail_writes_after(budget);
            const bool usable = make_runs(f, memory);
            fail_writes_after(UINT64_MAX);
            EXPECT_EQ(usable, budget == UINT64_MAX);
            if (!usable) {
                EXPECT_EQ(f.list.runs->held, nullptr) << "the held end goes with the runs";
            }
            expect_written(f.list.place, f.expected, 0, [&](const platform::new_file& file) {
                return usable ? write_records_from_runs(file, f.list, 0, memory)
                              : write_records_in_passes(file, f.list, 0, 4 * mib);
            });
            f.list.runs.reset();
            static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
        }
}

TEST_F(scratch, runs_are_made_only_where_there_is_room_for_them) {
    shuffled_folder f;
    make_shuffled_folder(f);
    f.list.bytes = {f.bytes.data(), folder_bytes_release{0, false}};  // the test's own bytes
    f.list.byte_count = f.bytes.size();
    ASSERT_EQ(platform::open_place((dir + "/f").c_str(), f.list.place).status,
              platform::read_status::opened);
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    // A folder that fits in memory is written in one go.
    EXPECT_FALSE(start_runs(f.list, 64 * mib, key_by_list_place));
    f.list.plan.pass_size = 1;
    // Too little memory for the chunks to pay, or none known.
    EXPECT_FALSE(start_runs(f.list, 2 * mib, key_by_list_place));
    EXPECT_FALSE(start_runs(f.list, UINT64_MAX, key_by_list_place));
    // A folder larger than its file system's room twice over (a 32-bit
    // size holds no such folder).
    if constexpr (sizeof(std::size_t) >= 8) {
        f.list.byte_count = std::size_t{1} << (8 * sizeof(std::size_t) - 2);
        EXPECT_FALSE(start_runs(f.list, 64 * mib, key_by_list_place));
    }
    EXPECT_EQ(f.list.runs, nullptr);
    static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
}

TEST_F(scratch, a_folder_cut_for_passes_gives_the_records_and_keys_of_the_plain_cut) {
    // Records short and long, some longer than the reader's chunks of a
    // small pass and crossing their ends.
    std::string bytes;
    for (int i = 0; i < 600; ++i) {
        const std::size_t size = i % 50 == 0 ? 40000 + static_cast<std::size_t>(i) * 13
                                             : static_cast<std::size_t>(i * 97 % 5000);
        std::string text(size, static_cast<char>('a' + i % 26));
        text += std::to_string(i);
        bytes += record(text);
    }
    const std::string folder = dir + "/f";
    write_file(folder, bytes + "\x01\x02");
    message_list plain;
    ASSERT_EQ(load_folder(folder.c_str(), hash_step, plain).status, load_status::loaded);
    for (const std::size_t pass_size :
         {std::size_t{1}, std::size_t{100000}, std::size_t{1} << 24}) {
        SCOPED_TRACE("passes of " + std::to_string(pass_size));
        message_list list;
        list.large = &large_folder;
        ASSERT_EQ(open_folder(folder.c_str(), list).status, load_status::loaded);
        list.plan.pass_size = pass_size;
        ASSERT_EQ(read_records(list, hash_step).status, load_status::loaded);
        ASSERT_EQ(list.messages.size(), plain.messages.size());
        for (std::size_t i = 0; i < list.messages.size(); ++i) {
            ASSERT_EQ(list.messages[i].length, plain.messages[i].length) << i;
            ASSERT_EQ(list.messages[i].text - list.bytes.get(),
                      plain.messages[i].text - plain.bytes.get())
                << i;
            ASSERT_EQ(list.messages[i].date_key, plain.messages[i].date_key) << i;
        }
    }
}

}  // namespace
}  // namespace chronfold
