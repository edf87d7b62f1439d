// Tests of the folder record format, loading and the safe rewrite. Those of
// the path of a folder too large for memory are in large/large_test.cpp.
#include "folder/folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "large/large.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/replace.h"
#include "testing/folder_fixtures.h"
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
            list.large = &large_folder;  // the passes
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
        list.large = &large_folder;  // the passes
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

}  // namespace
}  // namespace chronfold
