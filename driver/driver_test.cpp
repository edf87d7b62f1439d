// Tests of the driver's pieces: response files, the backup name and the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/response_files.h"
#include "driver/run.h"
#include "testing/test_support.h"

namespace chronfold {
namespace {

using words = std::vector<std::string>;

TEST(split_words, splits_at_runs_of_white_space_up_to_the_first_zero_byte) {
    using namespace std::string_view_literals;
    EXPECT_EQ(split_words(""), words{});
    EXPECT_EQ(split_words(" \t\r\n"), words{});
    EXPECT_EQ(split_words("a"), words{"a"});
    EXPECT_EQ(split_words("  one\ttwo\r\nthree \n"), (words{"one", "two", "three"}));
    EXPECT_EQ(split_words("a b\0c d"sv), (words{"a", "b"}));
}

TEST(expand_response_files, replaces_readable_at_words_once) {
    using namespace chronfold::testing;
    const std::string dir = make_scratch_directory(temporary_directory(), "chronfold-driver-test-");
    ASSERT_FALSE(dir.empty());
    const std::string one = dir + "/one", empty = dir + "/empty", nested = dir + "/nested";
    write_file(one, "first\n second\t");
    write_file(empty, " \n");
    write_file(nested, "@" + one);

    const struct {
        words in;
        words out;
        const char* what;
    } cases[] = {
        {{"@" + one}, {"first", "second"}, "a file's words take the word's place"},
        {{"a", "@" + one, "b"}, {"a", "first", "second", "b"}, "in their order"},
        {{"@" + empty}, {}, "a file without words removes its word"},
        {{"@" + dir + "/missing"}, {"@" + dir + "/missing"}, "an unreadable file stays a word"},
        {{"@" + dir}, {"@" + dir}, "a directory cannot be read"},
        {{"@"}, {"@"}, "a lone at sign"},
        {{"@" + nested}, {"@" + one}, "words from a file are not expanded again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expand_response_files(c.in), c.out);
    }
    remove_tree(dir);
}

TEST(backup_name, appends_old_to_paths_of_any_length) {
    EXPECT_EQ(backup_name("inbox"), "inbox.old");
    const std::string longer(300, 'p');
    EXPECT_EQ(backup_name(longer), longer + ".old");
}

TEST(compare_date_keys, compares_keys_as_signed_numbers) {
    const folder_message negative{-5, 0, nullptr}, positive{7, 0, nullptr};
    const folder_message lowest{INT64_MIN, 0, nullptr}, highest{INT64_MAX, 0, nullptr};
    EXPECT_EQ(compare_date_keys(negative, positive), -1);
    EXPECT_EQ(compare_date_keys(positive, negative), 1);
    EXPECT_EQ(compare_date_keys(positive, positive), 0);
    EXPECT_EQ(compare_date_keys(lowest, highest), -1);
    EXPECT_EQ(compare_date_keys(highest, lowest), 1);
}

TEST(sort_by_date, puts_oldest_first_and_keeps_the_file_order_of_equal_keys) {
    const char* texts = "abcdefgh";
    std::vector<folder_message> messages;
    const std::int64_t keys[] = {5, -1, 5, INT64_MIN, 3, 5, -1, 0};
    for (int i = 0; i < 8; ++i) messages.push_back({keys[i], 1, texts + i});
    sort_by_date(messages);
    std::string order;
    for (const folder_message& m : messages) order += *m.text;
    EXPECT_EQ(order, "dbgheacf");
}

TEST(sort_by_date, gives_the_order_of_a_stable_comparison_sort) {
    // Keys drawn from a few clusters, so that many are equal, with the
    // extremes of the range among them.
    std::uint64_t state = 12345;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 17;
    };
    // The whole range of keys, and keys of three 16-bit digits, whose odd
    // number of passes leaves the result in the sort's second array.
    const std::vector<std::vector<std::int64_t>> anchor_sets = {
        {INT64_MIN, INT64_MAX, -1, 0, 1, 802958709, -2194948491, 1LL << 40},
        {5, (1LL << 33) + 7, 802958709, 1LL << 20}};
    auto earlier = [](const folder_message& a, const folder_message& b) {
        return compare_date_keys(a, b) < 0;
    };
    // Also folders in order up to a point, as a kept folder is before new
    // messages come in: the order that is there, and the new messages'
    // keys among and equal to the old ones.
    for (const std::vector<std::int64_t>& anchors : anchor_sets) {
        for (std::size_t n : {2u, 3u, 100u, 5000u, 70000u}) {
            for (std::size_t ordered_percent : {0u, 40u, 50u, 75u, 99u, 100u}) {
                std::vector<folder_message> messages;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int64_t anchor = anchors[next() % anchors.size()];
                    const auto step = static_cast<std::int64_t>(next() % 3);
                    const std::int64_t key = anchor > 0 ? anchor - step : anchor + step;
                    // The text pointer tells the records apart.
                    messages.push_back({key, 0, reinterpret_cast<const char*>(i + 1)});
                }
                const std::size_t ordered = n * ordered_percent / 100;
                std::stable_sort(messages.begin(),
                                 messages.begin() + static_cast<std::ptrdiff_t>(ordered), earlier);
                std::vector<folder_message> expected = messages;
                std::stable_sort(expected.begin(), expected.end(), earlier);
                sort_by_date(messages);
                ASSERT_EQ(messages.size(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(messages[i].text, expected[i].text)
                        << "n " << n << ", in order " << ordered << ", position " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace chronfold
