// Tests of the folder record format, loading and the safe rewrite.
#include "folder/folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "large/merge.h"
#include "large/passes.h"
#include "large/runs.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/replace.h"
#include "testing/test_support.h"
#include "testing/write_faults.h"

namespace chronfold {
namespace {

using namespace std::string_literals;
using namespace chronfold::testing;

std::vector<std::string> texts_of(const message_list& list) {
    std::vector<std::string> texts;
    for (const folder_message& m : list.messages) texts.emplace_back(message_text(m));
    return texts;
}

TEST(split_records, cuts_well_formed_and_ragged_folders) {
    const std::string a = "Subject: a\r\n\r\nCR LF\r\nlone CR\r \x1a end\n";
    const std::string b = "zero \0 bytes \0"s;
    const struct {
        std::string bytes;
        std::vector<std::string> texts;
        const char* what;
    } cases[] = {
        {"", {}, "an empty file holds no message"},
        {record(""), {""}, "a zero-length record"},
        {record(a) + record(b), {a, b}, "the last body ends at the end of the file"},
        {record(a) + "\x01", {a}, "one stray byte after the last record"},
        {record(a) + "\x01\x02", {a}, "two stray bytes"},
        {record(a) + "\x01\x02\x03", {a}, "three stray bytes"},
        {"\x10\0\0\0"s + "sixteen bytes..." + record("x"),
         {"sixteen bytes...", "x"},
         "the bytes 10 00 00 00 announce 16 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        message_list list;
        const load_result result = split_records(c.bytes.data(), c.bytes.size(), nullptr, list);
        EXPECT_EQ(result.status, load_status::loaded);
        EXPECT_EQ(texts_of(list), c.texts);
    }
}

TEST(split_records, reports_the_number_of_a_damaged_record) {
    const struct {
        std::string bytes;
        std::size_t number;
        const char* what;
    } cases[] = {
        {length_field(-1) + "abc", 1, "length -1"},
        {record("a") + length_field(-2) + "abc", 2, "length -2"},
        {record("a") + record("b") + length_field(INT32_MIN), 3, "the lowest length"},
        {length_field(INT32_MAX) + std::string(96, 'x'), 1, "2 GiB announced in a small file"},
        {record("a") + record("b") + length_field(5) + "abcd", 3,
         "the last body is one byte short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        message_list list;
        const load_result result = split_records(c.bytes.data(), c.bytes.size(), nullptr, list);
        EXPECT_EQ(result.status, load_status::damaged);
        EXPECT_EQ(result.message_number, c.number);
    }
}

TEST(split_records, runs_the_step_once_on_every_message) {
    // Large folders share the steps out among threads; each message must still
    // get exactly one step, and only its own. The step adds the message's
    // length to its key, so a second step, or one on the wrong message, shows.
    for (const std::size_t count : {std::size_t{3}, std::size_t{50000}}) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) bytes += record(std::string(i % 97, 'm'));
        message_list list;
        const load_result result = split_records(
            bytes.data(), bytes.size(), [](folder_message& m) { m.date_key += m.length + 1; },
            list);
        ASSERT_EQ(result.status, load_status::loaded);
        ASSERT_EQ(list.messages.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(list.messages[i].date_key, static_cast<std::int64_t>(i % 97) + 1) << i;
        }
    }
}

TEST_F(scratch, load_folder_refuses_what_is_no_readable_file) {
    message_list list;
    EXPECT_EQ(load_folder((dir + "/missing").c_str(), nullptr, list).status,
              load_status::open_failed);
    EXPECT_EQ(load_folder(dir.c_str(), nullptr, list).status, load_status::open_failed);
}

TEST_F(scratch, a_folder_saved_unchanged_is_byte_identical_and_the_backup_is_the_old_file) {
    const std::string folder = dir + "/inbox";
    const std::string bytes = record("Date: x\r\n\r\nbody\r\n") + record("") +
                              record("\0\x1a\r\r\n"s) + record(std::string(100000, 'z'));
    write_file(folder, bytes);
    if (!on_windows) {
        std::filesystem::permissions(fs_path(folder), std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_read);
    }
    platform::file_identity before;
    ASSERT_EQ(platform::identity_of_path(folder.c_str(), before), 0);

    message_list list;
    ASSERT_EQ(load_folder(folder.c_str(), nullptr, list).status, load_status::loaded);
    ASSERT_EQ(list.messages.size(), 4u);
    const std::string backup = folder + ".old";
    ASSERT_EQ(save_folder(list, backup.c_str()).status, save_status::saved);

    EXPECT_EQ(read_file(folder), bytes);
    platform::file_identity kept, now;
    ASSERT_EQ(platform::identity_of_path(backup.c_str(), kept), 0);
    ASSERT_EQ(platform::identity_of_path(folder.c_str(), now), 0);
    EXPECT_EQ(kept.file_number, before.file_number);
    EXPECT_NE(now.file_number, before.file_number);
    if (!on_windows) {
        EXPECT_EQ(now.mode, 0640u);
    }
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"inbox", "inbox.old"}));
}

TEST_F(scratch, save_folder_writes_the_records_in_list_order) {
    const std::string folder = dir + "/f";
    write_file(folder, record("a") + record("bb") + record("ccc") + "\x7f");
    message_list list;
    ASSERT_EQ(load_folder(folder.c_str(), nullptr, list).status, load_status::loaded);
    std::reverse(list.messages.begin(), list.messages.end());
    ASSERT_EQ(save_folder(list, (folder + ".old").c_str()).status, save_status::saved);
    // The stray byte belongs to no message; only the backup keeps it.
    EXPECT_EQ(read_file(folder), record("ccc") + record("bb") + record("a"));
    EXPECT_EQ(read_file(folder + ".old"), record("a") + record("bb") + record("ccc") + "\x7f");
}

TEST_F(scratch, save_folder_leaves_everything_as_it_was_when_the_backup_name_is_taken) {
    const std::string folder = dir + "/f";
    const std::string bytes = record("b") + record("a");
    write_file(folder, bytes);
    write_file(folder + ".old", "older");
    message_list list;
    ASSERT_EQ(load_folder(folder.c_str(), nullptr, list).status, load_status::loaded);
    std::reverse(list.messages.begin(), list.messages.end());
    EXPECT_EQ(save_folder(list, (folder + ".old").c_str()).status, save_status::backup_exists);
    EXPECT_EQ(read_file(folder), bytes);
    EXPECT_EQ(read_file(folder + ".old"), "older");
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f", "f.old"}));
}

TEST_F(scratch, save_folder_refuses_a_folder_changed_since_it_was_loaded) {
    const std::string folder = dir + "/f";
    write_file(folder, record("b") + record("a"));
    message_list list;
    ASSERT_EQ(load_folder(folder.c_str(), nullptr, list).status, load_status::loaded);
    if (on_windows) {
        // There the loaded folder is held against other writers.
        std::ofstream other(fs_path(folder), std::ios::binary | std::ios::app);
        EXPECT_FALSE(other.is_open()) << "another program could open the folder for writing";
        return;
    }
    append_file(folder, record("new"));
    EXPECT_EQ(save_folder(list, (folder + ".old").c_str()).status, save_status::changed);
    EXPECT_EQ(read_file(folder), record("b") + record("a") + record("new"));
    EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f"}));
}

TEST_F(scratch, a_file_cut_short_under_a_loaded_list_ends_the_process_with_the_report) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses to cut a mapped file short";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string folder = dir + "/f";
    write_file(folder, record(std::string(100000, 'x')));
    EXPECT_EXIT(
        {
            message_list list;
            if (load_folder(folder.c_str(), nullptr, list).status != load_status::loaded) {
                std::exit(3);
            }
            report_lost_bytes_as("lost\n");
            if (::truncate(folder.c_str(), 0) != 0) std::exit(4);
            // This child ran the test again in a directory of its own and
            // ends in the signal handler, without the fixture's cleanup: it
            // removes that directory now. The mapping past the file's new
            // end faults all the same.
            ::unlink(folder.c_str());
            ::rmdir(dir.c_str());
            // A page past the new end of the file.
            [[maybe_unused]] volatile char byte = list.bytes.get()[90000];
            std::exit(2);
        },
        ::testing::ExitedWithCode(1), "");
#endif
}

TEST(write_records, finishes_after_short_writes) {
#ifdef _WIN32
    GTEST_SKIP() << "the pipe of this test is a POSIX one";
#else
    // A pipe takes 64 KiB at a time, so large records go out in many pieces.
    std::string bytes;
    for (int i = 0; i < 200; ++i)
        bytes += record(std::string(static_cast<std::size_t>(i) * 997, 'a' + i % 26));
    message_list list;
    ASSERT_EQ(split_records(bytes.data(), bytes.size(), nullptr, list).status, load_status::loaded);
    std::reverse(list.messages.begin(), list.messages.end());
    std::string expected;
    for (const folder_message& m : list.messages) expected += record(std::string(message_text(m)));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, n);
    });
    platform::new_file pipe_end;
    pipe_end.handle = platform::owned_handle(fds[1]);
    EXPECT_EQ(write_records(pipe_end, list).code, 0);
    pipe_end.handle = platform::owned_handle();
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, expected);
#endif
}

TEST_F(scratch, a_write_that_fails_at_any_point_leaves_the_folder_as_it_was) {
    const std::string folder = dir + "/f";
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += record(std::string(1000 + i, 'a' + i % 26));
    for (const std::size_t pass_size : {std::size_t{0}, std::size_t{40000}}) {
        for (const std::uint64_t budget :
             {std::uint64_t{0}, std::uint64_t{150000}, std::uint64_t{bytes.size() - 1}}) {
            SCOPED_TRACE("writes fail after " + std::to_string(budget) + " bytes, passes of " +
                         std::to_string(pass_size));
            write_file(folder, bytes);
            message_list list;
            ASSERT_EQ(load_folder(folder.c_str(), nullptr, list).status, load_status::loaded);
            list.plan.pass_size = pass_size;
            std::reverse(list.messages.begin(), list.messages.end());
            fail_writes_after(budget);
            const save_result saved = save_folder(list, (folder + ".old").c_str());
            fail_writes_after(UINT64_MAX);
            EXPECT_EQ(saved.status, save_status::write_failed);
            EXPECT_NE(saved.error.code, 0);
            EXPECT_EQ(read_file(folder), bytes);
            EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"f"}));
        }
    }
}

// A folder of records of many sizes whose first twenty keep their place and
// whose others are shuffled; `expected` is the file that order makes.
// The records' bytes in the list's order: what the save writes.
std::string records_in_list_order(const message_list& list) {
    std::string bytes;
    for (const folder_message& m : list.messages) bytes += record(std::string(message_text(m)));
    return bytes;
}

struct shuffled_folder {
    std::string bytes;
    message_list list;
    std::string expected;
};

// With `long_every`, every so many records is longer than a staging
// buffer's share (`long_size`) and goes out straight from the folder's bytes.
void make_shuffled_folder(shuffled_folder& f, int count = 400, int long_every = 0,
                          std::size_t long_size = 300000) {
    for (int i = 0; i < count; ++i) {
        const bool long_one = long_every > 0 && i % long_every == long_every - 1;
        const auto size = long_one ? long_size : static_cast<std::size_t>(i * 37 % 3001);
        f.bytes += record(std::string(size, 'a' + i % 26) + std::to_string(i));
    }
    ASSERT_EQ(split_records(f.bytes.data(), f.bytes.size(), nullptr, f.list).status,
              load_status::loaded);
    std::mt19937 random(7);
    std::shuffle(f.list.messages.begin() + 20, f.list.messages.end(), random);
    f.expected = records_in_list_order(f.list);
}

// A new file beside the folder `place` names, with the first `skip` bytes
// of `expected` in it already and the rest written by `write`, as the save
// would finish it: its bytes must be `expected`.
template <typename writing>
void expect_written(const platform::folder_place& place, const std::string& expected,
                    std::size_t skip, const writing& write) {
    platform::new_file file;
    ASSERT_EQ(platform::create_file_beside(place, file).code, 0);
    ASSERT_EQ(platform::write_bytes(file, expected.data(), skip).code, 0);
    EXPECT_EQ(write(file).code, 0);
    ASSERT_EQ(platform::finish_file(file).code, 0);
    EXPECT_TRUE(read_file(file.path) == expected);
    platform::remove_new_file(file);
}

TEST_F(scratch, writing_a_large_shuffled_list_gives_its_records_in_list_order) {
    // Some 30 MB: many more staging buffers than the helpers' ring holds, so
    // that helpers and the writing thread take turns gathering them.
    shuffled_folder f;
    make_shuffled_folder(f, 20000, 1000);
    f.list.bytes = {f.bytes.data(), folder_bytes_release{0, false}};  // the test's own bytes
    // The staging buffers are sized by the folder's: its own size, and as if
    // it were larger (the largest buffers).
    for (const std::size_t folder_size : {f.bytes.size(), std::size_t{64} << 20}) {
        SCOPED_TRACE(folder_size);
        f.list.byte_count = folder_size;
        platform::folder_place place;
        ASSERT_EQ(platform::open_place((dir + "/f").c_str(), place).status,
                  platform::read_status::opened);
        expect_written(place, f.expected, 0,
                       [&](const platform::new_file& file) { return write_records(file, f.list); });
    }
    static_cast<void>(f.list.bytes.release());  // the test's own bytes, not to be freed
}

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
    finish_runs(*f.list.runs);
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
            const std::uint64_t early = f.list.runs->leading_end;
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
            if (c.long_size > runs.capacity) {
                bool long_one_held = false;
                for (const folder_message& m : f.list.messages) {
                    long_one_held |=
                        static_cast<std::size_t>(m.length) > runs.capacity &&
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
    EXPECT_EQ(f.list.runs->leading_end, second) << "only the first chunk is written early";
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

TEST_F(scratch, a_folder_saved_in_passes_is_the_folder_saved_in_one_go) {
    shuffled_folder f;
    make_shuffled_folder(f);
    const std::string folder = dir + "/f";
    // Through save_folder the passes read the folder past the cache where the
    // file system allows, else the mapped bytes.
    for (const std::size_t pass_size :
         {std::size_t{0}, std::size_t{1}, std::size_t{3000}, std::size_t{100000}}) {
        write_file(folder, f.bytes);
        message_list list;
        ASSERT_EQ(load_folder(folder.c_str(), nullptr, list).status, load_status::loaded);
        // The fixture's order, found by the records' places in the file.
        std::vector<folder_message> order;
        for (const folder_message& m : f.list.messages) {
            const std::ptrdiff_t offset = m.text - f.bytes.data();
            order.push_back(*std::find_if(
                list.messages.begin(), list.messages.end(),
                [&](const folder_message& n) { return n.text - list.bytes.get() == offset; }));
        }
        list.messages = order;
        list.plan.pass_size = pass_size;
        ASSERT_EQ(save_folder(list, (folder + ".old").c_str()).status, save_status::saved);
        EXPECT_EQ(read_file(folder), f.expected) << "passes of " << pass_size;
        EXPECT_EQ(read_file(folder + ".old"), f.bytes);
        remove_file(folder + ".old");
    }
}

// A step that sees every byte of its message: the key is a hash of them.
void hash_step(folder_message& m) {
    std::uint64_t h = 1469598103934665603u;
    for (const char c : message_text(m)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
    m.date_key = static_cast<std::int64_t>(h >> 1);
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

TEST_F(scratch, the_step_beside_or_behind_the_cut_gives_every_message_its_key) {
    // The step's helpers follow the cut of a folder whose pages are to be
    // read (on a machine with more than one processor); the list has room
    // for records of half a KiB on average, and must grow (moving its
    // records) when they are shorter: from the start, halfway through, or
    // never. The folder in memory, the step runs right behind the cut.
    struct layout {
        const char* name;
        int long_ones;   // records of 2,000 bytes first
        int short_ones;  // then records of 10
    };
    for (const layout& l : {layout{"long only", 6000, 0}, layout{"short only", 0, 40000},
                            layout{"long, then short", 6000, 40000}}) {
        SCOPED_TRACE(l.name);
        std::string bytes;
        for (int i = 0; i < l.long_ones + l.short_ones; ++i) {
            std::string text = std::to_string(i);
            text.resize(i < l.long_ones ? 2000 : 10, static_cast<char>('a' + i % 26));
            bytes += record(text);
        }
        const std::string folder = dir + "/f";
        write_file(folder, bytes);
        for (const bool in_memory : {false, true}) {
            SCOPED_TRACE(in_memory ? "in memory" : "to be read");
            message_list list;
            ASSERT_EQ(open_folder(folder.c_str(), list).status, load_status::loaded);
            list.in_memory = in_memory;
            ASSERT_EQ(read_records(list, hash_step).status, load_status::loaded);
            ASSERT_EQ(list.messages.size(), static_cast<std::size_t>(l.long_ones + l.short_ones));
            for (std::size_t i = 0; i < list.messages.size(); ++i) {
                folder_message expected = list.messages[i];
                hash_step(expected);
                ASSERT_EQ(list.messages[i].date_key, expected.date_key) << i;
            }
        }
    }
}

TEST(output_pass_size, is_one_go_while_the_folder_fits_and_a_quarter_of_the_memory_after) {
    constexpr std::uint64_t mib = 1 << 20;
    EXPECT_EQ(output_pass_size(1000 * mib, UINT64_MAX), 0u);
    EXPECT_EQ(output_pass_size(1000 * mib, 1500 * mib), 0u);
    EXPECT_EQ(output_pass_size(1000 * mib, 1499 * mib), 1499 * mib / 4);
    EXPECT_EQ(output_pass_size(768 * mib, 256 * mib), 64 * mib);
    EXPECT_EQ(output_pass_size(768 * mib, 0), 1 * mib);
}

}  // namespace
}  // namespace chronfold
