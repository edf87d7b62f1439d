// Tests of the Date header search and the date parser.
#include "dates/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace chronfold {
namespace {

using namespace std::string_view_literals;

struct date_case {
    std::string_view text;
    std::optional<std::int64_t> key;  // seconds since 1970-01-01 00:00:00 UTC; none: no date
    const char* what;
};

// Date values (what follows "date:") and the moment each names.
const date_case value_cases[] = {
    {"Mon, 12 Jun 1995 14:05:09 +0200", 802958709, "the reference date: 12 June 1995 12:05:09 UTC"},
    {"12 Jun 1995 14:05:09 +0200", 802958709, "no weekday"},
    {" Mon, 12 Jun 1995 14:05:09 +0200", 802958709, "space after the colon"},
    {"Mon,  12 Jun 1995 14:05:09 +0200", 802958709, "two spaces after the comma"},
    {"\t12 Jun 1995 14:05:09 +0200", 802958709, "tab before a day without weekday"},
    {"Mon, 12 Jun 95 14:05:09 +0200", 802958709, "two-digit year 95 is 1995"},
    {"mon, 12 JUN 1995 14:05:09 +0200", 802958709, "month abbreviation in any case"},
    {"Xyz, 12 Jun 1995 14:05:09 +0200", 802958709, "text before the first comma is not read"},
    {"Mon, 12  Jun 1995 14:05:09 +0200", 802958709, "two spaces between day and month"},
    {"Mon, 12 Jun 1995  14:05:09  +0200", 802958709, "two spaces before the time and the zone"},
    {"Mon 12 Jun 1995 14:05:09 +0200", 802958709, "weekday without a comma"},
    {"Mon, 12 Jun 1995 14:05:09 -0530", 802985709, "numeric zone west, with minutes"},
    {"Mon, 12 Jun 1995 14:05:09 +0090", 802960509, "numeric zone HHMM with 90 minutes"},
    {"Mon, 12 Jun 1995 14:05:09 +0200 (CEST)", 802958709, "numeric zone followed by a comment"},
    {"Mon, 12 Jun 1995 14:05:09 +0200 (CEST, summer)", 802958709, "comment holding a comma"},
    {"12 Jun 1995 14:05:09 +0200 (CEST, summer)", 802958709, "comment with a comma, no weekday"},
    {"Mon, 12 Jun 1995 14:05:09", 802965909, "no zone counts as UT"},
    {"Mon, 12 Jun 1995 14:05:09   ", 802965909, "spaces after the time"},
    {"Mon, 12 Jun 1995 4:05:09 +0200", 802922709, "one-digit hour"},
    {"Mon, 12 Jun 1995 14:05:09 GMT", 802965909, "named zone GMT"},
    {"Mon, 12 Jun 1995 14:05:09 UT", 802965909, "named zone UT"},
    {"Mon, 12 Jun 1995 14:05:09 MET", 802962309, "named zone MET +1"},
    {"Mon, 12 Jun 1995 14:05:09 CET", 802962309, "named zone CET +1"},
    {"Mon, 12 Jun 1995 14:05:09 EZT", 802958709, "named zone EZT +2"},
    {"Mon, 12 Jun 1995 14:05:09 EST", 802983909, "named zone EST -5"},
    {"Mon, 12 Jun 1995 14:05:09 EDT", 802980309, "named zone EDT -4"},
    {"Mon, 12 Jun 1995 14:05:09 CST", 802987509, "named zone CST -6"},
    {"Mon, 12 Jun 1995 14:05:09 CDT", 802983909, "named zone CDT -5"},
    {"Mon, 12 Jun 1995 14:05:09 MST", 802991109, "named zone MST -7"},
    {"Mon, 12 Jun 1995 14:05:09 MDT", 802987509, "named zone MDT -6"},
    {"Mon, 12 Jun 1995 14:05:09 PST", 802994709, "named zone PST -8"},
    {"Mon, 12 Jun 1995 14:05:09 PDT", 802991109, "named zone PDT -7"},
    {"Mon, 12 Jun 1995 14:05:09 est", 802983909, "named zone in lower case"},
    {"Mon, 12 Jun 1995 14:05:09 EST (Eastern)", 802983909, "named zone followed by a comment"},
    {"Mon, 12 Jun 1995 14:05:09 EST ", 802983909, "named zone followed by a space"},
    {"Mon, 12 Jun 1995 14:05:09 BST", 802962309, "BST is British summer time, +1"},
    {"Mon, 12 Jun 1995 14:05:09 XST", 802965909, "zone outside the table counts as UT"},
    {"Mon, 12 Jun 1995 14:05:09 UTC", 802965909, "UTC counts as UT"},
    {"Mon, 12 Jun 1995 14:05:09 Z", 802965909, "Z is UT, not a piece of the zone table"},
    {"Mon, 12 Jun 1995 14:05:09 ET", 802965909, "ET is no zone"},
    {"Mon, 12 Jun 1995 14:05:09 TUT", 802965909, "TUT is no zone"},
    {"Mon, 12 Jun 1995 14:05:09 TE", 802965909, "TE is no zone"},
    {"Mon, 12 Jun 1995 14:05:09 +02:00", 802958709, "numeric zone with a colon: two hours"},
    {"Mon, 12 Jun 1995 14:05:09+0200", 802958709, "zone glued to the time"},
    {"Mon, 12 Jun 1995 14:05 +0200", 802958700, "time without seconds"},
    {"01 Jan 2001 00:01+0000", 978307260, "time without seconds glued to its zone"},
    {"Mon, 12 June 1995 14:05:09 +0200", 802958709, "full month name"},
    {"Mon, 12 Jun 05 14:05:09 +0200", 1118577909, "two-digit year 05 is 2005"},
    {"Mon, 12 Jun 00 14:05:09 +0200", 960811509, "two-digit year 00 is 2000"},
    {"Mon, 12 Jun 49 14:05:09 +0200", 2507112309, "two-digit year 49 is 2049"},
    {"Mon, 12 Jun 50 14:05:09 +0200", -617111691, "two-digit year 50 is 1950"},
    {"Mon, 12 Jun 100 14:05:09 +0200", 960811509, "three-digit year 100 is 2000"},
    {"Mon, 12 Jun 1900 14:05:09 +0200", -2194948491, "four-digit year 1900 is 1900"},
    {"Mon, 12 Jun 1850 14:05:09 +0200", -3772785291, "a date before 1901"},
    {"Tue, 19 Jan 2038 03:14:08 +0000", 2147483648, "one second past the signed 32-bit range"},
    {"Tue, 12 Jun 2040 14:05:09 +0200", 2223115509, "a date after 2038"},
    {"Tue, 12 Jun 9999 23:59:59 -1200", 253384891199, "the largest four-digit year"},
    {"Mon, 31 Feb 1995 14:05:09 +0200", 794232309, "day past the month's end carries into March"},
    {"Mon, 0 Jun 1995 14:05:09 +0200", 801921909, "day 0 is the last day of the month before"},
    {"Mon, 12 Jun 1995 25:61:61 +0200", 803001721, "time fields past their range carry over"},
    {"12 Jun 1995", 802915200, "date without time: midnight UT"},
    {"Mon, 12 Jun 1995 14:05:09 +020000", 802965909,
     "numeric zone with too many digits counts as UT"},
    {"Mon, 12 Jun 1995 14:05:09 +0200 (CEST", 802958709, "unclosed comment"},
    {"Sat Mar 24 21:23:03 EDT 2007", 1174785783, "the asctime form, with a zone"},
    {"Tue Jun 12 14:05:09 1995", 802965909, "the asctime form, without a zone"},
    {"Friday, 19-Nov-82 16:14:55 EST", 406588495, "the older news form with dashes"},
    {"Thu, 26 Mar 2020 17:16:22.020 +0000 (UTC)", 1585242982, "a fraction of a second is ignored"},
    {"Wed, 13 Jun 2007 12:34:56 (CET) +0100", 1181734496, "a comment before the zone"},
    {"Fri, 21 Nov 1997 09:55:06 -0600    \r\n (thisisa(valid)cfws)   \t ", 880127706,
     "nested comments and folding after the zone"},
    {"Wed, 2 Oct 2002 2:7:1 +0800", 1033495621, "one-digit minutes and seconds"},
    {"Thursday, 02 January 2025 16:15:00 +0000", 1735834500, "full weekday and month names"},
    {"", std::nullopt, "empty value: no date"},
    {"garbage", std::nullopt, "no date"},
    {"Mon, 12 Foo 1995 14:05:09 +0200", std::nullopt, "unknown month: no date"},
    {"Mon, 12 06 1995 14:05:09 +0200", std::nullopt, "numeric month: no date"},
    {"Mon, 12 Jun", std::nullopt, "no year: no date"},  // More of the obsolete and malformed forms.
    {"Mon, 12 Jun 1995 14:05:09 +0200 extra words after the zone", 802958709, "trailing words"},
    {"(a comment) Mon, 12 Jun 1995 14:05:09 +0200", 802958709, "comment before the weekday"},
    {"Mon, 12 Jun 1995 14:05:09 -0000", 802965909, "negative zero zone"},
    {"Mon, 12 Jun 1995 14:05:09 +2", 802965789, "one-digit numeric zone is minutes"},
    {"Mon, 12 jUNe 1995 14:05:09 +0200", 802958709, "full month name in mixed case"},
    {"Mon, 12 Jun 1995 14", 802915200, "a lone hour is no time"},
    {"Mon, 12 Jun 12345 14:05:09 +0200", std::nullopt, "five-digit year: no date"},
    {"Mon, 123 Jun 1995 14:05:09 +0200", std::nullopt, "three-digit day: no date"},
    {"Mon, 12 Jun 1995 14:05:09 +0200\r\n", 802958709, "trailing CR LF"},
    {"(", std::nullopt, "only an unclosed comment"},
    {",,,", std::nullopt, "only commas"},
    {"Jun 12", std::nullopt, "asctime form cut short"},
    {"19-Nov", std::nullopt, "dashed form without a year"},
};

// Whole messages and the key each must get.
const date_case message_cases[] = {
    {"From: a@example.org\nDate: Mon, 12 Jun 1995 14:05:09 +0200\nSubject: x\n\nbody\n", 802958709,
     "Date line among other header lines"},
    {"DATE: Mon, 12 Jun 1995 14:05:09 +0200\n\nbody\n", 802958709, "header name in upper case"},
    {"date:Mon, 12 Jun 1995 14:05:09 +0200\n\nbody\n", 802958709,
     "lower case, no space after the colon"},
    {"Subject: x\nDate: Mon, 12 Jun 1995 14:05:09 +0200", 802958709,
     "Date line is the last line, no line feed"},
    {"Date: Mon, 12 Jun 1995 14:05:09 +0200\nDate: Tue, 13 Jun 1995 14:05:09 +0200\n\n", 802958709,
     "only the first Date line counts"},
    {"\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n\n", 802958709, "one empty line before the header"},
    {"\n\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n", std::nullopt,
     "two empty lines at the start end the search"},
    {"Subject: x\n\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n", std::nullopt,
     "a Date line in the body is not read"},
    {"Subject: x\r\nDate: Mon, 12 Jun 1995 14:05:09 EST\r\n\r\nbody\r\n", 802983909,
     "CR LF line ends, named zone before the CR"},
    {"Subject: x\r\n\r\nDate: Mon, 12 Jun 1995 14:05:09 +0200\r\n", std::nullopt,
     "CR LF empty line ends the header"},
    {"Date: Mon, 12 Jun 1995\n 14:05:09 +0200\nSubject: x\n\n", 802958709,
     "folded Date line, continuation with a space"},
    {"Date:\r\n\tMon, 12 Jun 1995 14:05:09 +0200\r\n\r\n", 802958709,
     "folded Date line, value on the continuation with a tab"},
    {"X-Date: Mon, 12 Jun 1995 14:05:09 +0200\n\n", std::nullopt,
     "a header whose name only ends in Date"},
    {"Dated: Mon, 12 Jun 1995 14:05:09 +0200\n\n", std::nullopt,
     "the colon must be the fifth character"},
    {"Date\n\n", std::nullopt, "a line shorter than date:"},
    {"Date: \nSubject: x\n\n", std::nullopt, "Date line with an empty value"},
    {"Subject: no date here\n\nbody\n", std::nullopt, "no Date line"},
    {"", std::nullopt, "empty message"},
    {"Received: from a.example.org by b.example.org; Mon, 12 Jun 1995 14:05:09 +0200\nSubject: "
     "x\n\nbody\n",
     802958709, "no Date line: the topmost Received header's date"},
    {"Received: from a.example.org (x; y) by b.example.org;\n\tMon, 12 Jun 1995 14:05:09 "
     "+0200\nReceived: from c by d; Tue, 13 Jun 1995 10:00:00 +0000\nDate: garbage\n\n",
     802958709, "unusable Date: the topmost Received header, folded, after its last semicolon"},
    {"Date: Tue, 13 Jun 1995 10:00:00 +0000\nReceived: from a by b; Mon, 12 Jun 1995 14:05:09 "
     "+0200\n\n",
     803037600, "a usable Date line wins over Received"},
    {"Received: from a by b\nSubject: x\n\n", std::nullopt, "a Received header without a date"},
    {"Subject: x\n\nReceived: from a by b; Mon, 12 Jun 1995 14:05:09 +0200\n", std::nullopt,
     "a Received line in the body is not read"},
    {"Subject: x\nDate: Mon, 12 Jun 1995\0 14:05:09 +0200\n\n"sv, 802915200,
     "a zero byte ends the text, inside the Date line too"},
    {"Subject: x\0\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n\n"sv, std::nullopt,
     "a Date line after a zero byte is not read"},
    {"Subject: x\r\n\r\nbody\r\nDate: Mon, 12 Jun 1995 14:05:09 +0200\r\n", std::nullopt,
     "CR LF header without Date: the body is not searched"},
    {"Subject: x\nDate: garbage\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n\n", std::nullopt,
     "only the first Date line is read"},
    {"Date: Mon, 12 Jun 1995\n\t14:05:09\n +0200\n\n", 802958709, "a Date line folded twice"},
    {"\r\nDate: Mon, 12 Jun 1995 14:05:09 +0200\r\n\r\n", 802958709,
     "a first line holding only CR is passed over"},
};

TEST(parse_date, reads_the_values_of_the_table) {
    for (const date_case& c : value_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_date(c.text), c.key) << "value: " << c.text;
    }
}

TEST(message_date_key, gives_every_message_of_the_table_its_key) {
    for (const date_case& c : message_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(message_date_key(c.text), c.key.value_or(lowest_date_key)) << "text: " << c.text;
    }
}

TEST(find_date_header, sets_the_key_of_a_record) {
    const std::string text = "From: a@example.org\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n\nbody\n";
    folder_message message{-5, static_cast<std::int32_t>(text.size()), text.data()};
    find_date_header(message);
    EXPECT_EQ(message.date_key, 802958709);

    folder_message empty{-5, 0, text.data()};
    find_date_header(empty);
    EXPECT_EQ(empty.date_key, lowest_date_key);
}

TEST(find_header_value, returns_the_value_with_its_continuation_lines) {
    EXPECT_EQ(find_header_value("Subject: x\nDATE: one\n two\r\n\tthree\nX: y\n\n", "date:"),
              " one\n two\r\n\tthree"sv);
    EXPECT_EQ(find_header_value("Received: a; b\nReceived: c; d\n\n", "received:"), " a; b"sv);
    EXPECT_EQ(find_header_value("Date:", "date:"), ""sv);
    EXPECT_EQ(find_header_value("Subject: x\n\nDate: y\n", "date:"), std::nullopt);
}

TEST(month_number, knows_abbreviations_and_full_names_in_any_case) {
    const struct {
        std::string_view token;
        int number;
    } cases[] = {
        {"Jan", 1},       {"jun", 6},  {"JUN", 6},       {"Jun", 6},        {"June", 6},
        {"DECEMBER", 12}, {"sep", 9},  {"September", 9}, {"may", 5},        {"Ju", 0},
        {"", 0},          {"Sept", 9}, {"Junee", 0},     {"J\xc3\xbcn", 0}, {"6", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(month_number(c.token), c.number) << c.token;
}

TEST(tables, hold_thirteen_zones_in_slots_of_three) {
    EXPECT_EQ(zone_names.size(), 38u);
    EXPECT_EQ(zone_names.substr(9, 3), "EZT");
    EXPECT_EQ(zone_hours[3], 2);
    EXPECT_EQ(zone_names.substr(36), "UT");
    EXPECT_EQ(zone_hours[12], 0);
    EXPECT_EQ(month_names[1], "Jan");
    EXPECT_EQ(month_names[12], "Dec");
}

void set_time_zone(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone != nullptr ? zone : "");
    _tzset();
#else
    if (zone != nullptr) {
        ::setenv("TZ", zone, 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
#endif
}

TEST(parse_date, does_not_depend_on_the_time_zone) {
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    set_time_zone("EST5EDT");
    const auto summer = parse_date("Mon, 12 Jun 1995 14:05:09 +0200");
    const auto winter = parse_date("Tue, 12 Dec 1995 14:05:09 +0200");
    set_time_zone(saved != nullptr ? before.c_str() : nullptr);
    EXPECT_EQ(summer, 802958709);
    EXPECT_EQ(winter, 818769909);
}

TEST(parse_date, orders_dates_across_the_old_32_bit_limits) {
    const char* in_order[] = {
        "1 Jan 1850 00:00:00 +0000",  "13 Dec 1901 20:45:51 +0000", "1 Jan 1970 00:00:00 +0000",
        "19 Jan 2038 03:14:07 +0000", "19 Jan 2038 03:14:08 +0000", "1 Jan 2100 00:00:00 +0000",
    };
    for (std::size_t i = 1; i < std::size(in_order); ++i) {
        EXPECT_LT(parse_date(in_order[i - 1]).value(), parse_date(in_order[i]).value())
            << in_order[i - 1] << " / " << in_order[i];
    }
}

}  // namespace
}  // namespace chronfold
