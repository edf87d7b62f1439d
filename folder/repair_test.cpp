// Tests of the reader that finds the messages of a damaged folder again.
#include "folder/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace chronfold {
namespace {

using testing::length_field;
using testing::record;

std::string message(int n) {
    std::string text = "From: someone" + std::to_string(n) + "@example.org\nSubject: message " +
                       std::to_string(n) + "\nDate: 1 Jan 2000 00:00:00 +0000\n\n";
    for (int line = 0; line < 1 + n % 5; ++line) text += "body line " + std::to_string(line) + "\n";
    return text;
}

std::vector<std::string> messages(int count, int first = 1) {
    std::vector<std::string> list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) list.push_back(message(first + i));
    return list;
}

std::string folder_of(const std::vector<std::string>& list) {
    std::string bytes;
    for (const std::string& m : list) bytes += record(m);
    return bytes;
}

// The offset of record `index` of the folder made of `list`.
std::size_t offset_of(const std::vector<std::string>& list, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i) at += 4 + list[i].size();
    return at;
}

struct outcome {
    std::vector<std::string> texts;  // of the kept messages, in order
    std::string set_aside;           // the damaged pieces' bytes, in order
};

// The pieces follow each other over every byte, and what they hold is the
// folder's bytes: a record's as stored, a mended message's text with its
// new length, the damaged bytes as they were.
outcome check_plan(const std::string& bytes, const repair_plan& plan) {
    outcome got;
    std::size_t at = 0;
    std::size_t messages = 0, mended = 0, aside = 0;
    for (const repair_piece& piece : plan.pieces) {
        EXPECT_EQ(piece.offset, at);
        EXPECT_GT(piece.size, 0u);
        const std::string part = bytes.substr(piece.offset, piece.size);
        switch (piece.kind) {
            case piece_kind::record:
                EXPECT_EQ(static_cast<std::size_t>(read_length_field(part.data())) + 4,
                          part.size());
                got.texts.push_back(part.substr(4));
                ++messages;
                break;
            case piece_kind::mended:
                EXPECT_GT(part.size(), 4u);
                EXPECT_EQ(piece.stored_length, read_length_field(part.data()));
                got.texts.push_back(part.substr(4));
                ++messages;
                ++mended;
                break;
            case piece_kind::damaged:
                got.set_aside += part;
                aside += part.size();
                break;
        }
        at += piece.size;
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(plan.messages, messages);
    EXPECT_EQ(plan.mended, mended);
    EXPECT_EQ(plan.set_aside, aside);
    return got;
}

TEST(folder_is_whole, tells_records_that_run_to_the_end) {
    const std::string whole = folder_of(messages(3));
    EXPECT_TRUE(folder_is_whole(whole.data(), whole.size()));
    EXPECT_TRUE(folder_is_whole(nullptr, 0));
    const std::string with_empty = whole + length_field(0);  // an empty message is a message
    EXPECT_TRUE(folder_is_whole(with_empty.data(), with_empty.size()));
    const std::string stray = whole + "ab";
    EXPECT_FALSE(folder_is_whole(stray.data(), stray.size()));
    const std::string cut = whole.substr(0, whole.size() - 1);
    EXPECT_FALSE(folder_is_whole(cut.data(), cut.size()));
}

// A few empty records are messages; a run of them as zeros make is not.
TEST(folder_is_whole, takes_a_run_of_empty_records_for_zeros) {
    const std::string whole = folder_of(messages(3));
    const std::string few = whole + std::string(4 * (empty_run_of_zeros - 1), '\0');
    EXPECT_TRUE(folder_is_whole(few.data(), few.size()));
    const std::string run = whole + std::string(4 * empty_run_of_zeros, '\0');
    EXPECT_FALSE(folder_is_whole(run.data(), run.size()));
    std::string inside = whole;
    inside.insert(4 + messages(1)[0].size(), std::string(4 * empty_run_of_zeros, '\0'));
    EXPECT_FALSE(folder_is_whole(inside.data(), inside.size()));
}

// How a folder of known messages is damaged, and what must come back: the
// texts kept, in order, with the lengths mended, and the bytes set aside.
struct damage_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> kept;
    std::size_t mended;
    std::string set_aside;
};

std::vector<damage_case> damage_cases() {
    const std::vector<std::string> m = messages(8);
    const std::string whole = folder_of(m);
    std::vector<damage_case> cases;
    auto with_length = [&](std::size_t index, std::int32_t length) {
        std::string bytes = whole;
        const std::string field = length_field(length);
        bytes.replace(offset_of(m, index), 4, field);
        return bytes;
    };
    auto except = [&](std::initializer_list<std::size_t> lost) {
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (std::find(lost.begin(), lost.end(), i) == lost.end()) kept.push_back(m[i]);
        }
        return kept;
    };
    {
        // Cut short in the last message's text: it keeps what is left.
        const std::size_t cut = whole.size() - 5;
        std::vector<std::string> kept = except({7});
        kept.push_back(m[7].substr(0, m[7].size() - 5));
        cases.push_back({"cut_in_the_last_text", whole.substr(0, cut), kept, 1, ""});
    }
    {
        // Cut in the last length field: its first bytes are set aside.
        const std::size_t cut = offset_of(m, 7) + 2;
        cases.push_back({"cut_in_a_length_field", whole.substr(0, cut), except({7}), 0,
                         whole.substr(offset_of(m, 7), 2)});
    }
    const std::int32_t too_large = static_cast<std::int32_t>(m[3].size() + m[4].size() + 30);
    cases.push_back({"length_too_large_over_records", with_length(3, too_large), m, 1, ""});
    cases.push_back({"length_a_little_too_large",
                     with_length(3, static_cast<std::int32_t>(m[3].size() + 2)), m, 1, ""});
    cases.push_back({"length_negative", with_length(3, -7), m, 1, ""});
    cases.push_back({"length_zero", with_length(3, 0), m, 1, ""});
    cases.push_back({"length_past_the_end", with_length(3, 0x7ffffff0), m, 1, ""});
    cases.push_back({"first_length_damaged", with_length(0, -1), m, 1, ""});
    {
        // Zeros over the end of message 2, the length field and the start of
        // message 3: message 3's text no longer begins like a message.
        std::string bytes = whole;
        const std::size_t from = offset_of(m, 3) - 10;
        const std::size_t to = offset_of(m, 3) + 20;
        bytes.replace(from, to - from, std::string(to - from, '\0'));
        std::vector<std::string> kept = except({2, 3});
        kept.insert(kept.begin() + 2, bytes.substr(offset_of(m, 2) + 4, m[2].size()));
        cases.push_back({"zeros_over_a_boundary", bytes, kept, 0,
                         bytes.substr(offset_of(m, 3), 4 + m[3].size())});
    }
    {
        std::string bytes = whole;
        const std::string garbage = "\x93\xff\x01garbage\x80 of no message\x02";
        bytes.insert(offset_of(m, 5), garbage);
        cases.push_back({"garbage_between_records", bytes, m, 0, garbage});
    }
    {
        // Garbage before and after message 4: it comes back between them.
        std::string bytes = whole;
        const std::string before = "\x93\xff\x01 first damage\x02";
        const std::string after = std::string(9, '\0') + "\xee second";
        bytes.insert(offset_of(m, 5), after);
        bytes.insert(offset_of(m, 4), before);
        cases.push_back({"a_message_between_two_damages", bytes, m, 0, before + after});
    }
    {
        // Two folders glued together with the first part of a message
        // between them: the part is kept with the length it has.
        const std::vector<std::string> second = messages(4, 20);
        const std::string partial = record(message(99)).substr(0, 30);
        std::vector<std::string> kept = m;
        kept.push_back(partial.substr(4));
        kept.insert(kept.end(), second.begin(), second.end());
        cases.push_back({"two_folders_glued", whole + partial + folder_of(second), kept, 1, ""});
    }
    {
        // The first message's start overwritten: nothing of it reads as one.
        std::string bytes = whole;
        bytes.replace(0, 12, std::string(12, '\0'));
        cases.push_back(
            {"first_record_zeroed", bytes, except({0}), 0, bytes.substr(0, 4 + m[0].size())});
    }
    {
        // A length field made smaller: the message comes back whole, its
        // length taken from where the next record begins, wherever the
        // smaller length ends its text (in a body line, in the first header
        // line, in the last message).
        const struct {
            const char* name;
            std::size_t index;
            std::int32_t length;
        } smaller[] = {
            {"length_7_smaller", 3, static_cast<std::int32_t>(m[3].size() - 7)},
            {"length_50_smaller", 3, static_cast<std::int32_t>(m[3].size() - 50)},
            {"length_far_too_short", 3, 3},
            // Just after a line end: in the header, before the body's last
            // line, before the last line end.
            {"length_smaller_at_a_header_line", 3, static_cast<std::int32_t>(m[3].find('\n') + 1)},
            {"length_smaller_at_a_body_line", 3,
             static_cast<std::int32_t>(m[3].size() - std::string("body line 4\n").size())},
            {"last_length_smaller", 7, static_cast<std::int32_t>(m[7].size() - 7)},
        };
        for (const auto& c : smaller) {
            cases.push_back({c.name, with_length(c.index, c.length), m, 1, ""});
        }
        // A message that ends in an empty line, its length made smaller by
        // the line ends.
        std::vector<std::string> ending = m;
        ending[3] += "\r\n";
        std::string bytes = folder_of(ending);
        bytes.replace(offset_of(ending, 3), 4,
                      length_field(static_cast<std::int32_t>(ending[3].size() - 2)));
        cases.push_back({"length_smaller_by_its_line_ends", bytes, ending, 1, ""});
    }
    {
        // Zeros lined up with records, which read as empty records: at the
        // end (a tail of a 4 KiB block) and between two records.
        const std::string tail(4096, '\0');
        cases.push_back({"zeros_lined_up_at_the_end", whole + tail, m, 0, tail});
        std::string bytes = whole;
        const std::string zeros(80, '\0');
        bytes.insert(offset_of(m, 3), zeros);
        cases.push_back({"zeros_lined_up_between_records", bytes, m, 0, zeros});
    }
    {
        // In a damaged folder an empty record is no message (a zeroed length
        // field reads as one): it is set aside.
        std::string bytes = whole + "xy";
        bytes.insert(offset_of(m, 2), length_field(0));
        cases.push_back({"empty_record", bytes, m, 0, length_field(0) + "xy"});
    }
    return cases;
}

void PrintTo(const damage_case& c, std::ostream* out) { *out << c.name; }

class repair_cases : public ::testing::TestWithParam<damage_case> {};

TEST_P(repair_cases, keep_every_untouched_message_and_every_byte) {
    const damage_case& c = GetParam();
    ASSERT_FALSE(folder_is_whole(c.bytes.data(), c.bytes.size()));
    repair_plan plan;
    ASSERT_TRUE(plan_repair(c.bytes.data(), c.bytes.size(), plan));
    const outcome got = check_plan(c.bytes, plan);
    EXPECT_EQ(got.texts, c.kept);
    EXPECT_EQ(plan.mended, c.mended);
    EXPECT_EQ(got.set_aside, c.set_aside);
}

INSTANTIATE_TEST_SUITE_P(damage, repair_cases, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder as pieces: an untouched record of the known messages, or bytes
// that are not (a damaged record, or bytes of no record).
struct segment {
    int record = -1;
    std::string bytes;
};

// Damage as a lost sector, text written in between, a length field
// overwritten or the end cut short, at random places: `where` picks the
// segment.
void damage(std::vector<segment>& s, std::mt19937& random) {
    const std::size_t where = random() % s.size();
    switch (random() % 4) {
        case 0: {  // zeros over one or more segments, from a random place in one
            std::size_t left = 1 + random() % 700;
            std::size_t from = random() % s[where].bytes.size();
            for (std::size_t i = where; i < s.size() && left > 0; ++i, from = 0) {
                const std::size_t n = std::min(left, s[i].bytes.size() - from);
                s[i].bytes.replace(from, n, std::string(n, '\0'));
                s[i].record = -1;
                left -= n;
            }
            break;
        }
        case 1: {  // text of no message between two segments
            std::string text(1 + random() % 300, ' ');
            for (char& c : text) c = static_cast<char>(' ' + random() % 95);
            s.insert(s.begin() + static_cast<std::ptrdiff_t>(where), segment{-1, text});
            break;
        }
        case 2: {  // a length field: negative, zero, a little or much too large
            if (s[where].record < 0) break;
            const auto length = static_cast<std::int32_t>(s[where].bytes.size() - 4);
            const std::int32_t values[] = {-1 - static_cast<std::int32_t>(random() % 1000), 0,
                                           length + 1 + static_cast<std::int32_t>(random() % 3000),
                                           0x7fff0000};
            s[where].bytes.replace(0, 4, length_field(values[random() % 4]));
            s[where].record = -1;
            break;
        }
        default: {  // the end cut short
            s.back().bytes.resize(random() % s.back().bytes.size());
            s.back().record = -1;
            if (s.back().bytes.empty()) s.pop_back();
            break;
        }
    }
}

// Whatever the damage, every record whose own bytes it did not touch comes
// back, in its order, and every byte is in a piece.
TEST(plan_repair, keeps_every_untouched_record_under_random_damage) {
    const std::vector<std::string> m = messages(40);
    std::mt19937 random(2026);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<segment> s;
        for (std::size_t i = 0; i < m.size(); ++i) s.push_back({static_cast<int>(i), record(m[i])});
        for (int d = 0, count = 1 + static_cast<int>(random() % 3); d < count && !s.empty(); ++d) {
            damage(s, random);
        }
        std::string bytes;
        for (const segment& piece : s) bytes += piece.bytes;
        repair_plan plan;
        ASSERT_TRUE(plan_repair(bytes.data(), bytes.size(), plan));
        const outcome got = check_plan(bytes, plan);
        std::size_t next = 0;
        for (const segment& piece : s) {
            if (piece.record < 0) continue;
            const std::string& text = m[static_cast<std::size_t>(piece.record)];
            while (next < got.texts.size() && got.texts[next] != text) ++next;
            ASSERT_LT(next, got.texts.size()) << "message " << piece.record << " is lost";
            ++next;
        }
    }
}

TEST(plan_repair, sets_aside_bytes_that_hold_no_message) {
    for (const std::string& bytes : {std::string("abc"), std::string(4096, '\0'),
                                     std::string("\x09\0\0\0Hello", 9), std::string(300, 'x')}) {
        repair_plan plan;
        ASSERT_TRUE(plan_repair(bytes.data(), bytes.size(), plan));
        const outcome got = check_plan(bytes, plan);
        EXPECT_TRUE(got.texts.empty());
        EXPECT_EQ(got.set_aside, bytes);
    }
}

// A header line inside a message whose four bytes before it happen to read
// as a length that lands on a later record is no start: the message around
// it stays whole.
TEST(plan_repair, a_length_read_inside_a_message_does_not_cut_it) {
    std::vector<std::string> m = messages(6);
    const std::string inner = "X-Note: inside\n";
    // The bytes before `inner` read as the distance to record 4.
    std::string body = "From: a@example.org\nSubject: x\n\nbody ";
    const std::size_t field_at = body.size();
    body += std::string(4, '?') + inner + "more body\n";
    m[1] = body;
    const std::size_t inner_offset = offset_of(m, 1) + 4 + field_at;
    const std::string damage = "\xff\xff\xff\xff\x01";  // inserted after message 2, below
    const auto jump = static_cast<std::int32_t>(offset_of(m, 4) + damage.size() - inner_offset - 4);
    write_length_field(jump, m[1].data() + field_at);
    std::string bytes = folder_of(m);
    bytes.insert(offset_of(m, 3), damage);
    repair_plan plan;
    ASSERT_TRUE(plan_repair(bytes.data(), bytes.size(), plan));
    const outcome got = check_plan(bytes, plan);
    EXPECT_EQ(got.texts, m);
    EXPECT_EQ(plan.mended, 0u);
}

// Where the chain of records first goes wrong, not where reading it breaks:
// a length made larger or smaller, zeros read as empty records, bytes of no
// message; and a file in which no message can be read at all.
TEST(find_damage, names_where_the_chain_of_records_first_goes_wrong) {
    const std::vector<std::string> m = messages(8);
    const std::string whole = folder_of(m);
    auto with_length = [&](std::size_t index, std::int32_t length) {
        std::string bytes = whole;
        bytes.replace(offset_of(m, index), 4, length_field(length));
        return bytes;
    };
    std::string zeros_inside = whole;
    zeros_inside.insert(offset_of(m, 3), std::string(80, '\0'));
    const struct {
        const char* name;
        std::string bytes;
        std::size_t number;  // 0: not damaged
        std::size_t offset;
        bool messages_found;
    } cases[] = {
        {"whole", whole, 0, 0, true},
        {"length_larger", with_length(3, static_cast<std::int32_t>(m[3].size() + m[4].size())), 4,
         offset_of(m, 3), true},
        {"length_smaller", with_length(3, static_cast<std::int32_t>(m[3].size() - 7)), 4,
         offset_of(m, 3), true},
        {"zeros_lined_up", zeros_inside, 4, offset_of(m, 3), true},
        {"stray_bytes_at_the_end", whole + "xy", 9, whole.size(), true},
        {"first_length_negative", with_length(0, -1), 1, 0, true},
        {"no_folder", "# Network services\nftp\t21/tcp\nssh\t22/tcp\n", 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        damage_place place;
        ASSERT_TRUE(find_damage(c.bytes.data(), c.bytes.size(), place));
        EXPECT_EQ(place.damaged, c.number != 0);
        if (c.number == 0) continue;
        EXPECT_EQ(place.message_number, c.number);
        EXPECT_EQ(place.offset, c.offset);
        EXPECT_EQ(place.messages_found, c.messages_found);
    }
}

}  // namespace
}  // namespace chronfold
