// Tests of the order of a folder's messages.
#include "sort/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dates/dates.h"
#include "testing/test_support.h"

namespace chronfold {
namespace {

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
