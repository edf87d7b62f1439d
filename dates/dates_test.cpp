// Tests of the Date header search and the date parser.
#include "dates/dates.h"
#include "dates/internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace chronfold {
namespace {

using namespace std::string_view_literals;

// Checks the date parser, the header search and the month names against tables that pair an input
// text with the key it must give. Most rows run through one of two helpers: one asks parse_date
// alone, the other also asks the token reader behind it, so the two cannot drift apart unseen.
// Expected keys are either plain numbers or built from a calendar date by utc, which shares no
// code with the parser. Two further tests make random input from fixed seeds and compare two
// independent ways to the same answer. The test of the time zone changes TZ for the whole process
// and puts it back before it checks its results.
struct date_case {
    // A view with its own length, so that a case can hold a zero byte. Such rows need the sv
    // suffix on their literal: without it the length would be taken up to the first zero and the
    // rest of the case would be lost.
    std::string_view text;
    // In the table of whole messages an absent key stands for lowest_date_key, because
    // message_date_key returns a plain number and has no other way to say that there is no date.
    std::optional<std::int64_t> key;  // seconds since 1970-01-01 00:00:00 UTC; none: no date
    // Shown by SCOPED_TRACE when a row fails, since many rows share one expected key and the key
    // alone would not tell them apart.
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
    {"Mon, 017 Jun 2019 10:20:30 +0000", 1560766830, "three-digit day with a leading zero"},
    {"017 Jun 2019", 1560729600, "three-digit day with a leading zero, no time"},
    {"Mon, 0123 Jun 2019 10:20:30 +0000", std::nullopt, "four-digit day: no date"},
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
    {"Date : Mon, 12 Jun 1995 14:05:09 +0200\n\n", 802958709, "a space before the colon"},
    {"Date\t: Mon, 12 Jun 1995 14:05:09 +0200\n\n", 802958709, "a tab before the colon"},
    {"date \t :Mon, 12 Jun 1995 14:05:09 +0200\n\n", 802958709, "spaces and tabs"},
    {"Received : from a by b; Mon, 12 Jun 1995 14:05:09 +0200\n\n", 802958709,
     "Received with a space before the colon"},
    {"Date-Received: Mon, 12 Jun 1995 14:05:09 +0200\n\n", std::nullopt,
     "Date-Received is another header"},
    {"Date x: Mon, 12 Jun 1995 14:05:09 +0200\n\n", std::nullopt,
     "a word between the name and the colon"},
    {"Date \n: Mon, 12 Jun 1995 14:05:09 +0200\n\n", std::nullopt, "the colon on the next line"},
};

// The instant of a civil time in UTC, for tables that say what they mean.
std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    // The conversion to sys_days counts whole days from 1970-01-01 in the proleptic calendar, with
    // no time zone involved. 12 June 1995 becomes day 9293.
    const sys_days day_count{year{y} / month{mo} / day{d}};
    // The day count is widened to 64 bits before it is multiplied, because dates after January
    // 2038 pass the range of a 32-bit int once in seconds. For utc(1995, 6, 12, 12, 5, 9) the sum
    // is 9293 * 86400 + 43200 + 300 + 9 = 802958709, the reference date that the tables of plain
    // numbers use too.
    return std::int64_t{day_count.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
}

// Asks parse_date only. Rows for which the token reader must give the same key belong in
// expect_keys_of_both_readers instead.
void expect_keys(const std::vector<date_case>& cases) {
    for (const date_case& c : cases) {
        // The trace lasts until the end of this turn of the loop, so a failure below carries the
        // description of its own row and no other.
        SCOPED_TRACE(c.what);
        // Both sides are optionals, so a refused value equals only a row without a key. A key of
        // 0, the first second of 1970, is never mistaken for no date. EXPECT rather than ASSERT
        // lets the remaining rows run after a failure.
        EXPECT_EQ(parse_date(c.text), c.key) << "value: " << c.text;
    }
}

// RFC 5322 section 4.3: white space and comments between any two parts,
// the colons of the time included; day, month and year glued together.
TEST(parse_date, reads_white_space_and_comments_anywhere) {
    // 14:05:09 at +0200 is 12:05:09 UTC. The rows that spell this one moment in different ways
    // share the constant, so a part that is dropped shows at once: without the zone the key would
    // be 7200 too high, without the seconds 9 too low.
    const std::int64_t reference = utc(1995, 6, 12, 12, 5, 9);
    // The rows at the end cut the value short after a colon or inside a comment. They expect what
    // was complete before the cut: "12 Jun 1995 14:" gives midnight, because an hour alone is no
    // time, while "12 Jun 1995 14:05:" keeps 14:05.
    expect_keys({
        {"Fri, 21 Nov 1997 09 : 55 : 06 -0600", utc(1997, 11, 21, 15, 55, 6), "spaced colons"},
        {"Fri, 21 Nov 1997 09(x):55:06 -0600", utc(1997, 11, 21, 15, 55, 6),
         "a comment before a colon"},
        {"Mon, 12 Jun 1995 14:05 (x) :09 +0200", reference, "a comment before the second colon"},
        {"Mon, 12 Jun 1995 14:(x)05:(y)09 +0200", reference, "comments after the colons"},
        {"Mon, 12 Jun 1995 14:05:\r\n 09 +0200", reference, "a time folded over two lines"},
        {"Mon, 12 Jun 1995 14\r\n\t:05:09 +0200", reference, "folded before a colon"},
        {"(a)Mon(b),(c)12(d)Jun(e)1995(f)14:05:09(g)+0200(h)", reference,
         "a comment between every two parts"},
        {"Mon, 12 Jun 1995 14:05:09 +0200 ((nested) (twice))", reference, "nested comments"},
        {"Mon, 12 Jun 1995 14:05:09 (a \\( b) +0200", reference,
         "a quoted parenthesis in a comment opens none"},
        {"Mon, 12 Jun 1995 14:05:09 (a \\) b) +0200", reference,
         "a quoted parenthesis in a comment closes none"},
        {"Mon, 12 Jun 1995 14:05:09 (a \\\\) +0200", reference,
         "a quoted backslash before the end of a comment"},
        {"28May2004 10:00:00 +0000", utc(2004, 5, 28, 10), "day, month and year glued"},
        {"28 May2004 10:00:00 +0000", utc(2004, 5, 28, 10), "month and year glued"},
        {"28May 2004 10:00:00 +0000", utc(2004, 5, 28, 10), "day and month glued"},
        {"Fri, 28may2004", utc(2004, 5, 28), "glued, in lower case, no time"},
        {"12 Jun 1995 14:", utc(1995, 6, 12), "the end of the text after the hour's colon"},
        {"12 Jun 1995 14:05:", utc(1995, 6, 12, 14, 5), "the end of the text after the minutes"},
        {"12 Jun 1995 14:05:09 (", utc(1995, 6, 12, 14, 5, 9), "an unclosed comment at the end"},
        {"12 (Jun 1995 14:05:09)", std::nullopt, "the month inside a comment is no month"},
    });
}

// The date after the words is chosen so that each kind of loss gives a different result: 09:00 UTC
// when all is read, 10:00 when the zone is lost, midnight when the time is lost too, and no key at
// all when the date is gone.
TEST(parse_date, reads_a_date_after_any_number_of_words_that_name_no_month) {
    // Each word once took a piece of a value's room: past 17 of them the
    // zone was lost, past 19 the time, past 22 the date.
    auto after_words = [](int words) {
        std::string value;
        // The space after each word keeps it a word of its own; with zero words the value would be
        // the bare date.
        for (int i = 0; i < words; ++i) value += "Mon ";
        return value + "1 Jan 2000 10:00 +0100";
    };
    // The strings made by after_words are temporaries and the rows hold only views of them. They
    // live until the end of this whole call, so the rows must be built inside it; a vector of rows
    // stored first and passed later would hold dangling views.
    expect_keys({
        {after_words(1), utc(2000, 1, 1, 9), "one weekday"},
        {after_words(17), utc(2000, 1, 1, 9), "17 words"},
        {after_words(19), utc(2000, 1, 1, 9), "19 words"},
        {after_words(22), utc(2000, 1, 1, 9), "22 words"},
        {after_words(60), utc(2000, 1, 1, 9), "60 words"},
        {"Mon Tue Wed Jan 7 12:08:05 2003", utc(2003, 1, 7, 12, 8, 5),
         "words before a month that leads"},
    });
}

// When the month leads, a number after the day can be a year, and the year can also come after the
// time. The rows cover both orders and the values in which neither place holds a year, which must
// give no date rather than a guess.
TEST(parse_date, reads_the_month_first_forms) {
    // Zones west of UT add to the clock time: 12:59:19 at -0400 is 16:59:19 UTC. In the asctime
    // row with EDT, 21:23:03 plus four hours passes midnight, so the expected day is the 25th
    // although the text says the 24th.
    expect_keys({
        {"Sat, Sep 10 2022 12:59:19 -0400", utc(2022, 9, 10, 16, 59, 19),
         "weekday, month day year"},
        {"Sep 10, 2022 12:59 GMT", utc(2022, 9, 10, 12, 59), "a comma after the day"},
        {"February 5, 2003 13:47:26 -0800", utc(2003, 2, 5, 21, 47, 26),
         "the text before the comma holds a digit, so it is kept"},
        {"Jul-13-1999", utc(1999, 7, 13), "dashes"},
        {"Jul/13/1999", utc(1999, 7, 13), "slashes"},
        {"sep 10 2022 1:02 am", utc(2022, 9, 10, 1, 2), "lower case and a 12-hour time"},
        {"Sep 10th, 2022", utc(2022, 9, 10), "an ordinal day"},
        {"Sat Mar 24 21:23:03 2007", utc(2007, 3, 24, 21, 23, 3),
         "asctime: the number is the year"},
        {"Sat Mar 24 21:23:03 EDT 2007", utc(2007, 3, 25, 1, 23, 3), "asctime with a zone"},
        {"Sat Mar 24 21 : 23 : 03 2007", utc(2007, 3, 24, 21, 23, 3), "asctime, spaced colons"},
        {"Sep 10", std::nullopt, "no year"},
        {"Sep 10,", std::nullopt, "no year after the comma"},
        {"Sat Mar 24 21:23:03", std::nullopt, "asctime without its year"},
    });
}

// A period or a fourth letter must change neither the month nor the weekday's being skipped. The
// last row sets the limit: "Junn" begins with a month's abbreviation but is not a name itself, so
// matching the first three letters is not enough.
TEST(parse_date, reads_abbreviations_with_a_period_or_of_four_letters) {
    const std::int64_t reference = utc(1995, 6, 12, 12, 5, 9);
    // Rows without a time expect midnight UT, and the Sept row has a key of its own because its
    // month differs from the reference.
    expect_keys({
        {"Wed., 12 Jun. 1995 14:05:09 +0200", reference, "periods after weekday and month"},
        {"Tues, 12 Jun 1995 14:05:09 +0200", reference, "a four-letter weekday"},
        {"Thur 12 Jun 1995 14:05:09 +0200", reference, "a four-letter weekday without comma"},
        {"Wed. 12 Jun 1995 14:05:09 +0200", reference, "weekday with a period, no comma"},
        {"Tue, 12 Sept 1995 14:05:09 +0200", utc(1995, 9, 12, 12, 5, 9), "Sept"},
        {"12 SEPT. 1995", utc(1995, 9, 12), "SEPT. in upper case"},
        {"Jun. 12, 1995", utc(1995, 6, 12), "month first, with a period"},
        {"12 Jun.1995", utc(1995, 6, 12), "a period glued to the year"},
        {"12 Junn 1995", std::nullopt, "no month of that name"},
    });
}

// A numeric date is accepted only when its parts can be put in one order. In 92/01/02 the 92 is
// above 31 and can be neither day nor month; in 25-06-2016 the 25 is above 12 and cannot be the
// month. In 12-06-2016 both readings are possible, so that row expects no date.
TEST(parse_date, reads_iso_8601_and_the_numeric_forms_whose_order_is_certain) {
    // The separator counts as well as the numbers: 25-06-2016 and 25.06.2016 are read, 25/06/2016
    // is not, and a date that mixes two separators is refused. For the zones, 13:44:12 at -0700 is
    // 20:44:12 UTC.
    expect_keys({
        {"2001-02-26T13:44:12-0700", utc(2001, 2, 26, 20, 44, 12), "ISO 8601"},
        {"2001-02-26 13:44:12 -07:00", utc(2001, 2, 26, 20, 44, 12), "space, zone with colon"},
        {"2003-02-17T07:45:56Z", utc(2003, 2, 17, 7, 45, 56), "Z"},
        {"2003-02-17t07:45:56z", utc(2003, 2, 17, 7, 45, 56), "lower-case t and z"},
        {"2003-02-17T08:14:07.198189+0000", utc(2003, 2, 17, 8, 14, 7), "a fraction"},
        {"20020722T100000Z", utc(2002, 7, 22, 10), "the basic format"},
        {"20020722T1000", utc(2002, 7, 22, 10), "basic format, hours and minutes"},
        {"2001-02-26T13-0700", utc(2001, 2, 26, 20), "an hour alone after the T"},
        {"1995-01-24", utc(1995, 1, 24), "a date alone is midnight"},
        {"1995-01-24 GMT", utc(1995, 1, 24), "a date with a zone"},
        {"1995-01-24 EST", utc(1995, 1, 24, 5), "a date with a zone west"},
        {"2008.11.30 22:35 CET", utc(2008, 11, 30, 21, 35), "dots"},
        {"2008/11/30 22:35", utc(2008, 11, 30, 22, 35), "slashes"},
        {"92/01/02 12:01", utc(1992, 1, 2, 12, 1), "a two-digit year above 31 comes first"},
        {"07/Nov/2000:16:45:56 +0100", utc(2000, 11, 7, 15, 45, 56), "the web-log form"},
        {"01/02/03", std::nullopt, "day, month and year in an unknown order"},
        {"12/31/1999", std::nullopt, "month first, numeric: not certain"},
        {"31/12/1999", std::nullopt, "day first, numeric: not certain"},
        {"25-06-2016 08:41", utc(2016, 6, 25, 8, 41), "day first, dashes: the day above 12"},
        {"25.06.2016 08:41:12 +0200", utc(2016, 6, 25, 6, 41, 12), "day first, dots"},
        {"31-12-1999", utc(1999, 12, 31), "day first, the last day of the year"},
        {"13-01-2000 Thu 10:00 EST", utc(2000, 1, 13, 15), "day 13, a weekday and a zone"},
        {"12-06-2016 08:41", std::nullopt, "day first, dashes: day 12 may be the month"},
        {"25/06/2016 08:41", std::nullopt, "day first, slashes: unread, as 31/12/1999"},
        {"25-06-16", std::nullopt, "a two-digit year may be the first part"},
        {"25-13-2016", std::nullopt, "day first, month 13"},
        {"32-06-2016", std::nullopt, "day first, day 32"},
        {"25-06.2016", std::nullopt, "day first, two kinds of separator"},
        {"2001-13-01", std::nullopt, "month 13"},
        {"2001-02-32", std::nullopt, "day 32"},
        {"2001-02/26", std::nullopt, "two kinds of separator"},
        {"2001-02", std::nullopt, "no day"},
        {"20021322", std::nullopt, "basic format, month 13"},
    });
}

// RFC 733 glued the zone to the time with a hyphen, the time perhaps
// without its colon; a hyphen before digits is still a western offset.
TEST(parse_date, reads_a_zone_glued_to_the_time_with_a_hyphen) {
    // 09:15:02-PST is eight hours west, so 17:15:02 UTC, and 1412-EST is 14:12 plus five hours,
    // 19:12. An unknown name has two different outcomes: after a time with colons the time stands
    // and counts as UT, but after four bare digits it takes away the reason to read them as a
    // time, so the key is midnight.
    expect_keys({
        {"3 Feb 86 09:15:02-PST (Mon)", utc(1986, 2, 3, 17, 15, 2), "a comment after it"},
        {"22-Mar-85 17:40:11-EDT", utc(1985, 3, 22, 21, 40, 11), "the dashed date"},
        {"22-Mar-85 17:40:11 -EDT", utc(1985, 3, 22, 21, 40, 11), "a space before the hyphen"},
        {"Mon, 12 Jun 1995 17:40-gmt", utc(1995, 6, 12, 17, 40), "in lower case"},
        {"Sat Mar 24 21:23:03-EDT 2007", utc(2007, 3, 25, 1, 23, 3), "asctime"},
        {"5 Mar 1984 1412-EST", utc(1984, 3, 5, 19, 12), "hhmm before it"},
        {"5 Mar 1984 0005-PDT", utc(1984, 3, 5, 7, 5), "hhmm after midnight"},
        {"5 Mar 1984 1412", utc(1984, 3, 5, 14, 12), "hhmm at the end of the value is a time"},
        {"5 Mar 1984 1412-XYZ", utc(1984, 3, 5), "hhmm before an unknown name: no time"},
        {"5 Mar 1984 2460-EST", utc(1984, 3, 5), "hhmm that no clock shows: no time"},
        {"Mon, 12 Jun 1995 09:15:02-0500", utc(1995, 6, 12, 14, 15, 2), "digits: an offset"},
        {"Mon, 12 Jun 1995 12:00:00 -0800", utc(1995, 6, 12, 20), "an offset after a space"},
        {"Mon, 12 Jun 1995 12:00:00 -XYZ", utc(1995, 6, 12, 12), "an unknown name is UT"},
    });
}

// Keys of date values that both the whole reader and its token reader must
// give: the shortcut for the common forms reads some of them itself.
void expect_keys_of_both_readers(const std::vector<date_case>& cases) {
    // Rows with no key are checked as strictly as the others: both readers must refuse the value.
    for (const date_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each reader is compared with the table and not with the other one, so a mistake that
        // both share fails as well. The printed expression tells which of the two was wrong.
        EXPECT_EQ(parse_date(c.text), c.key) << "value: " << c.text;
        EXPECT_EQ(dates_internal::parse_date_by_tokens(c.text), c.key) << "value: " << c.text;
    }
}

// RFC 733 let the time be four digits without a colon. They are a time only
// after a date that has its year, where a clock has them, and where a zone,
// AM or PM, or the end of the value follows; elsewhere they stay unread.
TEST(parse_date, reads_a_time_of_four_digits_without_its_colon) {
    // Where the four digits are read, the key holds their time: 0917 EST is 09:17 plus five hours,
    // 14:17 UTC, and 2245 PDT plus seven hours falls on the next day at 05:45. Where they are not,
    // the row still expects the date at midnight: an unusable time does not make the whole value
    // unreadable.
    expect_keys_of_both_readers({
        {"3 Mar 84 0917 EST", utc(1984, 3, 3, 14, 17), "before a zone name"},
        {"12 Oct 1986 2245 PDT", utc(1986, 10, 13, 5, 45), "a four-digit year"},
        {"Sat, 3 Mar 84 0917 EST (Eastern)", utc(1984, 3, 3, 14, 17), "a comment after the zone"},
        {"3 Mar 84 0917 -0500", utc(1984, 3, 3, 14, 17), "before an offset"},
        {"3 Mar 84 0917 -EST", utc(1984, 3, 3, 14, 17), "before a zone with its hyphen"},
        {"3 Mar 84 0917 EST5EDT", utc(1984, 3, 3, 14, 17), "before a POSIX zone"},
        {"2 Feb 1982 1310", utc(1982, 2, 2, 13, 10), "at the end of the value"},
        {"2 Feb 1982 1310  ", utc(1982, 2, 2, 13, 10), "spaces after it"},
        {"2 Feb 1982 1310 (EST)", utc(1982, 2, 2, 13, 10), "only a comment after it"},
        {"11FEB86 0415PM", utc(1986, 2, 11, 16, 15), "PM glued"},
        {"11FEB86 0415 pm", utc(1986, 2, 11, 16, 15), "pm after a space"},
        {"11FEB86 0415 a.m. EST", utc(1986, 2, 11, 9, 15), "a.m. and a zone"},
        {"11FEB86 1215AM", utc(1986, 2, 11, 0, 15), "12 AM is the hour after midnight"},
        {"11FEB86 1215PM", utc(1986, 2, 11, 12, 15), "12 PM is the hour after noon"},
        {"2001-02-26 1344 +0100", utc(2001, 2, 26, 12, 44), "after a date whose year is first"},
        {"Sep 10 2022 1259 GMT", utc(2022, 9, 10, 12, 59), "after a date whose month is first"},
        {"2003/11/02 Sun 1407 PST", utc(2003, 11, 2, 22, 7), "after a weekday"},
        // Four digits that no clock shows, or with something else after them.
        {"2 Feb 1982 2400", utc(1982, 2, 2), "hour 24: no time"},
        {"2 Feb 1982 1360 EST", utc(1982, 2, 2), "minute 60: no time"},
        {"11FEB86 1315PM", utc(1986, 2, 11), "hour 13 with PM: no time"},
        {"11FEB86 0015AM", utc(1986, 2, 11), "hour 0 with AM: no time"},
        {"2 Feb 1982 1310 XYZ", utc(1982, 2, 2), "before an unknown name: no time"},
        {"2 Feb 1982 1310 1400", utc(1982, 2, 2), "before a number: no time"},
        {"2 Feb 1982 1310EST", utc(1982, 2, 2), "a name glued without a hyphen: no time"},
        // Four digits where the date has no year yet are the year, as before.
        {"Mon Jan 1 10:00:00 2000", utc(2000, 1, 1, 10), "asctime: the year after the time"},
        {"1 Jan 2000", utc(2000, 1, 1), "the year after the month"},
        {"Jan 1 2000", utc(2000, 1, 1), "the year after the day"},
    });
}

// Month names of the other languages of western and northern Europe, where
// each has one meaning; a weekday of any language only goes unread.
TEST(parse_date, reads_month_names_of_other_languages) {
    // Some literals are split in two, as in the rows for the Spanish Saturday and the French
    // December. A \x escape takes every hex digit that follows, so a letter b or c directly after
    // the byte would become part of the escape; closing the literal ends it there.
    expect_keys_of_both_readers({
        {"lun, 5 avr 2004 10:00:00 +0200", utc(2004, 4, 5, 8), "French"},
        {"Di, 3 M\xc3\xa4r 2009 10:00:00 +0100", utc(2009, 3, 3, 9), "German, in UTF-8"},
        {"Di, 3 M\xe4r 2009 10:00:00 +0100", utc(2009, 3, 3, 9), "German, in ISO 8859-1"},
        {"Di, 3 M\xc3\x84R 2009 10:00:00 +0100", utc(2009, 3, 3, 9), "capitals, in UTF-8"},
        {"Di, 3 M\xc4RZ 2009 10:00:00 +0100", utc(2009, 3, 3, 9), "capitals, in ISO 8859-1"},
        {"Di, 3 Mrz 2009 10:00:00 +0100", utc(2009, 3, 3, 9), "German Mrz"},
        {"Dienstag, 3 Maerz 2009 10:00", utc(2009, 3, 3, 10), "German Maerz"},
        {"3 M\xc3\xa4rz. 2009", utc(2009, 3, 3), "with a period"},
        {"ons, 9 maj 2001 10:00:00 +0200", utc(2001, 5, 9, 8), "Swedish"},
        {"wo, 3 mrt 2010 12:00:00 +0100", utc(2010, 3, 3, 11), "Dutch"},
        {"ma, 1 mei 2006 08:00:00 +0200", utc(2006, 5, 1, 6), "Dutch May"},
        {"mi\xc3\xa9, 5 ene 2011 10:00:00 +0100", utc(2011, 1, 5, 9), "Spanish"},
        {"s\xe1"
         "b, 3 dic 2005 10:00:00 +0100",
         utc(2005, 12, 3, 9), "Spanish December"},
        {"gio, 7 giu 2007 10:00:00 +0200", utc(2007, 6, 7, 8), "Italian"},
        {"15 lug 2010 10:00:00 +0200", utc(2010, 7, 15, 8), "Italian July"},
        {"qua, 5 fev 2014 10:00:00 -0200", utc(2014, 2, 5, 12), "Portuguese"},
        {"ter, 7 out 2014 10:00:00 -0300", utc(2014, 10, 7, 13), "Portuguese October"},
        {"8 set 2014", utc(2014, 9, 8), "Portuguese and Italian September"},
        {"5 mar\xc3\xa7o 2014", utc(2014, 3, 5), "Portuguese, a full name"},
        {"tor, 4 des 2003 10:00:00 +0100", utc(2003, 12, 4, 9), "Norwegian"},
        {"man, 3 marts 2003", utc(2003, 3, 3), "Danish, a full name"},
        {"wt, 5 lut 2008 10:00:00 +0100", utc(2008, 2, 5, 9), "Polish"},
        {"12 pa\xc5\xba 2008", utc(2008, 10, 12), "Polish October"},
        {"5 f\xc3\xa9vrier 2004 10:00", utc(2004, 2, 5, 10), "French, a full name"},
        {"5 f\xc3\xa9vr. 2004", utc(2004, 2, 5), "French, with a period"},
        {"15 ao\xc3\xbbt 2004", utc(2004, 8, 15), "French August"},
        {"24 d\xc3\xa9"
         "c. 2004",
         utc(2004, 12, 24), "French December"},
        {"3 juil. 2004", utc(2004, 7, 3), "French July"},
        {"1 OKTOBER 2008 10:00 MESZ", utc(2008, 10, 1, 8), "in capitals"},
        {"avr 5 2004 10:00 +0200", utc(2004, 4, 5, 8), "month first"},
        {"mardi 6 avr 2004 10:00 +0200", utc(2004, 4, 6, 8), "a weekday without its comma"},
        {"mar 6 avr 2004 10:00 +0200", utc(2004, 4, 6, 8), "mar: a weekday without its comma"},
        {"s\xc3\xb6n 9 maj 2001", utc(2001, 5, 9), "a weekday with an accent, no comma"},
        // Names that mean different months in different languages.
        {"5 jui 2004", std::nullopt, "French jui: June or July"},
        {"5 lis 2004", std::nullopt, "lis: November, or October in Croatian"},
        {"5 lip 2004", std::nullopt, "lip: July, or June in Croatian"},
        {"3 M\xc3\xa4rx 2009", std::nullopt, "no month of that name"},
        // A byte above ASCII still only separates elsewhere.
        {"Mon, 12 Jun 1995 14:05:09 CET\xa0", utc(1995, 6, 12, 13, 5, 9), "after a zone name"},
    });
}

// The spellings that the shortcut reads at fixed places, and their near
// misses, which it leaves to the rest of the reader: the same keys either way.
TEST(parse_date, reads_the_plain_forms_as_the_token_reader_does) {
    // No zone is given in the plain asctime rows, so the clock time is taken as UT. The row with
    // EDT is four hours later, on 25 March, and has its own key.
    const std::int64_t asctime = utc(2007, 3, 24, 21, 23, 3);
    // Near misses differ from the plain form by one feature at a time, so a failure points to that
    // feature. An offset out of range, +1500 or +01000, leaves the clock time as UT at 10:00,
    // while "pm +0100" applies both steps: 10 becomes 22, and one hour east makes it 21:00.
    expect_keys_of_both_readers({
        {"Sat Mar 24 21:23:03 2007", asctime, "asctime"},
        {" sat MAR 24 21:23:03 2007\r\n", asctime, "asctime, any case, a line end"},
        {"Sun Mar  4 21:23:03 2007", utc(2007, 3, 4, 21, 23, 3), "asctime, a day after two spaces"},
        {"Sat Mar 24 21:23:03 2007 (x)", asctime, "asctime, a comment after it"},
        {"Sat Mar 24 21:23:03 2007 junk", asctime, "asctime, words after the year"},
        {"Sat Mar 24 21:23 2007", utc(2007, 3, 24, 21, 23), "asctime without seconds"},
        {"Sat Mar 24 1:23:03 2007", utc(2007, 3, 24, 1, 23, 3), "asctime, a one-digit hour"},
        {"Sat Mar 24 21:23:03 07", asctime, "asctime, a two-digit year"},
        {"Sat Mar 24 21:23:03 EDT 2007", utc(2007, 3, 25, 1, 23, 3), "asctime with a zone"},
        {"Sat Mar 24 21:23:03 20071", std::nullopt, "asctime, a five-digit year"},
        {"Sat Mar 024 21:23:03 2007", std::nullopt, "asctime, a three-digit day"},
        {"Mon, 12 Jun 1995 14:05:09 +0200", utc(1995, 6, 12, 12, 5, 9), "the common form"},
        {"12 Jun 95 14:05 EST", utc(1995, 6, 12, 19, 5), "no weekday or seconds, a name"},
        {"Fri, 19-Nov-82 16:14:55 EST", utc(1982, 11, 19, 21, 14, 55), "the dashed form"},
        {"19-Nov-1982 16:14:55 +0000", utc(1982, 11, 19, 16, 14, 55), "dashed, four digits"},
        {"Fri, 19-Nov 82 16:14:55 EST", utc(1982, 11, 19, 21, 14, 55), "a dash and a space"},
        {"1 January 2000 10:00 +0100", utc(2000, 1, 1, 9), "a full name"},
        {"1 juni 2000 10:00 +0100", utc(2000, 6, 1, 9), "a name of another language"},
        {"1 avr 2000 10:00 +0100", utc(2000, 4, 1, 9), "an abbreviation of another language"},
        {"1 Jan 2000 10:00:00 +1500", utc(2000, 1, 1, 10), "an offset no clock has"},
        {"1 Jan 2000 10:00:00 +01000", utc(2000, 1, 1, 10), "an offset of five digits"},
        {"1 Jan 2000 10:00:00 GMT+1", utc(2000, 1, 1, 9), "a name with an offset"},
        {"1 Jan 2000 10:00:00  +0100", utc(2000, 1, 1, 9), "two spaces before the zone"},
        {"1 Jan 2000 10:00:00 PM", utc(2000, 1, 1, 22), "PM"},
        {"1 Jan 2000 10:00:00 pm +0100", utc(2000, 1, 1, 21), "pm, then the zone"},
        {"1 Jan 2000 10:00:00", utc(2000, 1, 1, 10), "no zone"},
        {"1 Jan 2000 10:00:", utc(2000, 1, 1, 10), "a colon at the end"},
    });
}

TEST(parse_date, reads_a_weekday_between_the_date_and_the_time) {
    // In the first row 14:07:55 PST plus eight hours gives 22:07:55, which proves that the time
    // and the zone after the weekday were both reached. In the last row "Su" is not passed over,
    // so what follows it goes unread and only the date is left, at midnight.
    expect_keys({
        {"2003/11/02 Sun 14:07:55 PST", utc(2003, 11, 2, 22, 7, 55), "year first"},
        {"2003-11-02 Sunday 14:07 +0100", utc(2003, 11, 2, 13, 7), "the full name"},
        {"02 Nov 2003 Sun. 14:07:55 PST", utc(2003, 11, 2, 22, 7, 55), "day first, a period"},
        {"Nov 4 2003 Tues 9:05 am", utc(2003, 11, 4, 9, 5), "month first, four letters"},
        {"2003/11/02 Sun", utc(2003, 11, 2), "no time after it"},
        {"2003/11/02 Su 14:07:55", utc(2003, 11, 2), "two letters are no weekday"},
    });
}

// The hour 12 is the special one: 12 AM is hour 0 and 12 PM stays 12, while the other hours gain
// 12 with PM. An hour above 12 is already a 24-hour time, and the mark leaves it alone.
TEST(parse_date, reads_12_hour_times) {
    // A single glued letter and a separate one mean different things. "1:23P" is 13:23, but in
    // "12:15:00 A" the letter stands where a zone does and counts as UT, so the key stays at
    // 12:15; read as AM it would be 00:15.
    expect_keys({
        {"Mon, 12 Jun 1995 11:30:00 PM +0000", utc(1995, 6, 12, 23, 30), "PM"},
        {"12 Jun 1995 12:15 AM", utc(1995, 6, 12, 0, 15), "12:15 AM is a quarter past midnight"},
        {"12 Jun 1995 12:15 PM", utc(1995, 6, 12, 12, 15), "12:15 PM is a quarter past noon"},
        {"12 Jun 1995 1:23P.M.", utc(1995, 6, 12, 13, 23), "P.M. glued"},
        {"12 Jun 1995 1:23P", utc(1995, 6, 12, 13, 23), "P glued"},
        {"12 Jun 1995 1:23a", utc(1995, 6, 12, 1, 23), "a glued"},
        {"12 Jun 1995 11pm", utc(1995, 6, 12, 23), "an hour with pm glued"},
        {"12 Jun 1995 11 pm", utc(1995, 6, 12, 23), "an hour and pm"},
        {"12 Jun 1995 9:05 a.m. EST", utc(1995, 6, 12, 14, 5), "a.m. and a zone"},
        {"12 Jun 1995 12:15:00 A", utc(1995, 6, 12, 12, 15), "a lone A is a military zone, UT"},
        {"12 Jun 1995 14:05 PM", utc(1995, 6, 12, 14, 5),
         "PM after a 24-hour time changes nothing"},
    });
}

TEST(parse_date, reads_dotted_times) {
    // The first row has a zone as well, so 14.58.26 at +0200 must come out as 12:58:26. The last
    // row has a comma inside the time: it must neither discard the date before it nor add the
    // fraction to the seconds.
    expect_keys({
        {"Mon, 12 Jun 1995 14.58.26 +0200", utc(1995, 6, 12, 12, 58, 26), "h.mm.ss"},
        {"12 Jun 1995 13.47", utc(1995, 6, 12, 13, 47), "h.mm"},
        {"Thu, 26 Mar 2020 17:16:22,020 +0000", utc(2020, 3, 26, 17, 16, 22),
         "a fraction after a comma"},
    });
}

TEST(parse_date, reads_zones_without_a_sign_after_gmt_and_in_the_posix_way) {
    // The clock time of most rows taken as if it were UT. Each expected key is this number less
    // the zone's offset, with east positive, so the offset that a row means can be read straight
    // from its sum.
    const std::int64_t at = utc(1995, 6, 12, 14, 5, 9);
    // The sign turns around between two notations. After GMT, UTC or UT a plus is east, so GMT+2
    // gives at - 7200. In the POSIX notation the number is what must be added to reach UT, so EST5
    // is five hours west and MET-1 one hour east. An unsigned number is east: 400 is four hours,
    // and 12:05:01 becomes 08:05:01.
    expect_keys({
        {"Tue, 12 Jun 2012 19:22:28 0200", utc(2012, 6, 12, 17, 22, 28), "unsigned: east"},
        {"8 May 2015 12:05:01 400", utc(2015, 5, 8, 8, 5, 1), "three digits unsigned"},
        {"12 Jun 2012 19:22:28 2500", utc(2012, 6, 12, 19, 22, 28), "no offset of 25 hours: UT"},
        {"12 Jun 2012 0200", utc(2012, 6, 12, 2), "without a time, no unsigned zone: hhmm"},
        {"12 Jun 1995 14:05:09 GMT+0100", at - 3600, "GMT+0100"},
        {"12 Jun 1995 14:05:09 GMT+2", at - 7200, "GMT+2 is two hours"},
        {"12 Jun 1995 14:05:09 UTC-05:00", at + 5 * 3600, "UTC-05:00"},
        {"12 Jun 1995 14:05:09 GMT+5:30", at - 5 * 3600 - 1800, "GMT+5:30"},
        {"12 Jun 1995 14:05:09 GMT +0100", at - 3600, "a space after GMT"},
        {"12 Jun 1995 14:05:09 ut-2", at + 7200, "ut-2"},
        {"12 Jun 1995 14:05:09 EST5EDT", at + 4 * 3600, "EST5EDT in summer"},
        {"12 Jan 1995 14:05:09 EST5", utc(1995, 1, 12, 19, 5, 9), "EST5"},
        {"12 Jun 1995 14:05:09 MET-1", at - 3600, "MET-1 is an hour east"},
        {"12 Jun 1995 14:05:09 CET-1CEST", at - 3600, "CET-1CEST"},
        {"12 Jun 1995 14:05:09 -0700 EST", at + 7 * 3600, "a numeric offset wins over a name"},
        {"12 Jun 1995 14:05:09 EST -0700", at + 5 * 3600, "the first zone counts"},
        {"12 Jun 1995 14:05:09 +2", at - 120, "a signed digit alone is minutes, as before"},
    });
}

// A name such as CST6CDT covers both halves of the year, so its offset depends on the date itself:
// 10:00 in July is 15:00 UTC and 10:00 in January is 16:00. In the asctime form the year comes
// after the zone, so the offset can be settled only once the whole value has been read.
TEST(parse_date, reads_the_us_posix_zones_by_the_daylight_rules_of_the_year) {
    // The edges are tested from both sides. On 11 March 2007, 01:59:59 is still EST and gives
    // 06:59:59 UTC, and 03:00:00 is EDT and gives 07:00:00, the very next second. On 4 November
    // the hour from one to two occurs twice; the row for 01:30 expects the first pass, in daylight
    // time, hence 08:30 and not 09:30.
    expect_keys({
        {"Mon, 6 Jul 1998 10:00:00 CST6CDT", utc(1998, 7, 6, 15), "summer: CDT"},
        {"Mon, 12 Jan 1998 10:00:00 CST6CDT", utc(1998, 1, 12, 16), "winter: CST"},
        {"Mon Jul  6 10:00:00 CST6CDT 1998", utc(1998, 7, 6, 15), "asctime, the year last"},
        {"Mon, 6 Jul 1998 10:00:00 cst6cdt", utc(1998, 7, 6, 15), "in any case"},
        // From 2007: the second Sunday of March to the first of November.
        {"Sun, 11 Mar 2007 01:59:59 EST5EDT", utc(2007, 3, 11, 6, 59, 59), "just before"},
        {"Sun, 11 Mar 2007 03:00:00 EST5EDT", utc(2007, 3, 11, 7), "the first hour"},
        {"Sun, 4 Nov 2007 01:30:00 PST8PDT", utc(2007, 11, 4, 8, 30), "the last hour"},
        {"Sun, 4 Nov 2007 02:30:00 PST8PDT", utc(2007, 11, 4, 10, 30), "just after"},
        // 1987 to 2006: the first Sunday of April to the last of October.
        {"Sun, 12 Mar 2006 12:00 EST5EDT", utc(2006, 3, 12, 17), "March 2006: not yet"},
        {"Sun, 2 Apr 2006 03:00:00 EST5EDT", utc(2006, 4, 2, 7), "2 April 2006"},
        {"Sat, 28 Oct 2006 12:00 MST7MDT", utc(2006, 10, 28, 18), "the day before the end"},
        {"Mon, 30 Oct 2006 12:00 MST7MDT", utc(2006, 10, 30, 19), "the day after"},
        // 1967 to 1986: the last Sunday of April to the last of October.
        {"Sat, 26 Apr 1980 12:00 EST5EDT", utc(1980, 4, 26, 17), "the day before the start"},
        {"Mon, 28 Apr 1980 12:00 EST5EDT", utc(1980, 4, 28, 16), "the day after"},
        {"Wed, 6 Jul 1966 12:00 EST5EDT", utc(1966, 7, 6, 17), "before 1967: no rules"},
        // Only the four pairs of the United States.
        {"Mon, 6 Jul 1998 10:00:00 EST5CDT", utc(1998, 7, 6, 15), "a pair that is none"},
        {"Mon, 6 Jul 1998 10:00:00 CET-1CEST", utc(1998, 7, 6, 9), "CET-1CEST as before"},
        {"Mon, 6 Jul 1998 10:00:00 EST5", utc(1998, 7, 6, 15), "no summer name"},
    });
}

TEST(parse_date, reads_a_zone_followed_by_dst_as_an_hour_more_east) {
    // MET is one hour east, so MET DST is two, and 12:00 becomes 10:00 UTC. EST moves from -5 to
    // -4 and gives 16:00. DST has an effect only as a word of its own directly after a known zone
    // name; in a comment, after an unknown name or after a numeric offset it adds nothing.
    expect_keys({
        {"Sat, 5 Jul 2003 12:00:00 MET DST", utc(2003, 7, 5, 10), "MET DST is +2"},
        {"Sat, 5 Jul 2003 12:00:00 met dst", utc(2003, 7, 5, 10), "in any case"},
        {"Sat, 5 Jul 2003 12:00:00 EST DST", utc(2003, 7, 5, 16), "EST DST is -4"},
        {"Sat, 5 Jul 2003 12:00:00 XYZ DST", utc(2003, 7, 5, 12), "an unknown zone stays UT"},
        {"Sat, 5 Jul 2003 12:00:00 MET (DST)", utc(2003, 7, 5, 11), "DST in a comment is none"},
        {"Sat, 5 Jul 2003 12:00:00 +0100 DST", utc(2003, 7, 5, 11), "after an offset: none"},
    });
}

// A numeric offset is set aside when it has five digits or its hours are above 14. A zone name in
// the comment behind it is then used, and without one the time counts as UT. While the offset is
// usable, the comment is not consulted, even if it disagrees, as in the last row.
TEST(parse_date, takes_an_offset_that_no_clock_has_for_none) {
    // The limit looks at the hours alone, so +1481 still holds: 14 hours and 81 minutes are 15:21,
    // and 10:00 less 15:21 is 18:39 on the day before. With +1500 (CET) the offset is dropped, and
    // CET puts the key at 09:00.
    expect_keys({
        {"Tue, 1 Jul 2003 10:00:00 +01100 (CET)", utc(2003, 7, 1, 9), "five digits: the comment"},
        {"Tue, 1 Jul 2003 10:00:00 -48000 (PST)", utc(2003, 7, 1, 18), "-48000 (PST)"},
        {"Tue, 1 Jul 2003 10:00:00 -3100 (EST)", utc(2003, 7, 1, 15), "31 hours: the comment"},
        {"Tue, 1 Jul 2003 10:00:00 -3100", utc(2003, 7, 1, 10), "no comment: UT"},
        {"Tue, 1 Jul 2003 10:00:00 +01100", utc(2003, 7, 1, 10), "five digits alone: UT"},
        {"Tue, 1 Jul 2003 10:00:00 +01100 (Central European)", utc(2003, 7, 1, 10),
         "a comment without a zone name: UT"},
        {"Tue, 1 Jul 2003 10:00:00 +01100 ( cet )", utc(2003, 7, 1, 9), "blanks in the comment"},
        {"Tue, 1 Jul 2003 10:00:00 +25:00 (JST)", utc(2003, 7, 1, 1), "+25:00 (JST)"},
        {"Tue, 1 Jul 2003 10:00:00 UTC+15 (CET)", utc(2003, 7, 1, 9), "GMT+15"},
        {"Tue, 1 Jul 2003 10:00:00 +1500 (CET)", utc(2003, 7, 1, 9), "15 hours"},
        {"Tue, 1 Jul 2003 10:00:00 +1400", utc(2003, 6, 30, 20), "14 hours: a clock has it"},
        {"Tue, 1 Jul 2003 10:00:00 +1481", utc(2003, 6, 30, 18, 39), "only the hours count"},
        {"Tue, 1 Jul 2003 10:00:00 +1459 (CET)", utc(2003, 6, 30, 19, 1), "+1459 holds"},
        {"Tue, 1 Jul 2003 10:00:00 -0700 (EDT)", utc(2003, 7, 1, 17), "an offset in range holds"},
    });
}

TEST(parse_date, knows_each_zone_name_with_its_one_offset) {
    // One row for each name, so that a changed or missing entry fails under its own name. The rows
    // with 0 include names that are expected to count as UT, among them IST, single letters and
    // the made-up XYZ.
    const struct {
        const char* name;
        // East positive, in minutes rather than hours because some zones are not whole hours: ACST
        // is 570, nine and a half hours, and NST is -210.
        int minutes;
    } zones[] = {
        {"GMT", 0},    {"UT", 0},     {"UTC", 0},     {"Z", 0},       {"MET", 60},   {"CET", 60},
        {"EZT", 120},  {"EST", -300}, {"EDT", -240},  {"CST", -360},  {"CDT", -300}, {"MST", -420},
        {"MDT", -360}, {"PST", -480}, {"PDT", -420},  {"WET", 0},     {"WEST", 60},  {"BST", 60},
        {"MEZ", 60},   {"MESZ", 120}, {"MEST", 120},  {"CEST", 120},  {"EET", 120},  {"EEST", 180},
        {"MSK", 180},  {"MSD", 240},  {"JST", 540},   {"KST", 540},   {"HKT", 480},  {"SGT", 480},
        {"AWST", 480}, {"ACST", 570}, {"ACDT", 630},  {"AEST", 600},  {"AEDT", 660}, {"NZST", 720},
        {"NZDT", 780}, {"HST", -600}, {"AKST", -540}, {"AKDT", -480}, {"AST", -240}, {"ADT", -180},
        {"NST", -210}, {"NDT", -150}, {"IST", 0},     {"A", 0},       {"M", 0},      {"Y", 0},
        {"XYZ", 0},    {"cest", 120}, {"Nzdt", 780},
    };
    // The common clock time read as UT, the key that an unknown zone must give.
    const std::int64_t at = utc(1995, 6, 12, 14, 5, 9);
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.name);
        // A zone to the east reaches this clock time earlier, so its offset is taken away. For
        // ACST 14:05:09 becomes 04:35:09 UTC; for NST, where the offset is negative, it becomes
        // 17:35:09. The joined string may be a temporary, since the result is a number and keeps
        // no view of it.
        EXPECT_EQ(parse_date(std::string("Mon, 12 Jun 1995 14:05:09 ") + zone.name),
                  at - zone.minutes * 60);
        // The same name in parentheses must leave the time at UT, whatever its offset. This
        // differs from the test of unusable offsets, where a comment does count, because here no
        // numeric offset was set aside before it.
        EXPECT_EQ(parse_date(std::string("Mon, 12 Jun 1995 14:05:09 (") + zone.name + ")"), at)
            << "a name in a comment is no zone";
    }
}

TEST(parse_date, keeps_its_rules_where_other_parsers_differ) {
    // Each row fixes one choice among several possible ones. The year 123 is 1900 + 123 = 2023; 30
    // February 1995 is two days past the 28th and so 2 March; 24:00 is midnight of the next day.
    // In the last row the place of the year holds 14:05:09, which is not a number of up to four
    // digits, so there is no date.
    expect_keys({
        {"Mon, 12 Jun 123 14:05:09 +0000", utc(2023, 6, 12, 14, 5, 9), "three digits from 1900"},
        {"30 Feb 1995", utc(1995, 3, 2), "30 February carries into March"},
        {"12 Jun 1995 24:00", utc(1995, 6, 13), "24:00 is the next midnight"},
        {"12 Jun 1995 14:05:09 J", utc(1995, 6, 12, 14, 5, 9), "military J counts as UT"},
        {"12 Jun 1995 14:05:09 -0700 EST", utc(1995, 6, 12, 21, 5, 9),
         "a numeric offset before a name keeps the offset"},
        {"12 Jun 49", utc(2049, 6, 12), "49 is 2049"},
        {"12 Jun 50", utc(1950, 6, 12), "50 is 1950"},
        {"12 Jun 14:05:09", std::nullopt, "an hour is no year"},
    });
}

TEST(parse_date, reads_the_common_forms_as_the_token_reader_does) {
    // The common forms and their near misses, part by part: each part drawn
    // from its usual spellings and from ones that the shortcut must leave to
    // the token reader (three-digit days, five-digit zones, tabs, comments,
    // glued parts, a fraction of a second, AM and PM, a named zone with
    // something after it).
    const std::vector<std::vector<std::string_view>> parts = {
        {"", " ", "  ", "\t", "(c) "},
        {"", "Mon, ", "Tue,", "Thursday, ", "Jun, ", "Mon ", "X1, ", ", "},
        {"12", "1", "09", "0", "99", "123", "3x"},
        {" ", "  ", "\t", "", "-", " (", "--", " -", "- ", "/"},
        {"Jun", "jun", "SEP", "Sept", "June", "SEPTEMBER", "Foo", "Ju", "Jun.", "Juni"},
        {" ", "\t ", "", "/", "-", "--", "- ", " -"},
        {"1995", "2024", "0099", "95", "49", "50", "05", "5", "19950", "199"},
        {" ", "  ", "", ":", "T", "-"},
        {"14:05:09", "4:05:09", "14:5:9", "14:05", "14:05:", "14:5", "14:05:09.25", "114:05:09",
         "14:05:099", "14.05.09", "14:05:09pm", "12:05:09", "12:05"},
        {" ", "  ", "", "\t"},
        {"+0200", "-0530",  "+0090", "-9999", "+02000",  "+020",    "+02:00", "GMT",       "gmt",
         "UT",    "UTC",    "EST",   "cest",  "Z",       "A",       "P",      "AM",        "pm",
         "a.m.",  "XYZW",   "VWXYZ", "+2",    "EST5EDT", "GMT+1",   "EST.",   "(x) +0200", "",
         "-3100", "+01100", "+1400", "+1500", "MET DST", "CST6CDT", "met dst"},
        {"",      " (CEST)",    "(",     " x",           "0",           ":",      " +0100",
         "+0100", " -05",       " 1996", "\r",           "\r\n",        " (EST)", "(pst)",
         " DST",  " (MET DST)", " \r\n", "\r\n (a (b))", "\r\n\t+0100", ".",      "5EDT"},
    };
    // A fixed seed makes every run produce the same values, and the standard defines the output of
    // mt19937 exactly, so a failure can be repeated on another platform.
    std::mt19937 random(11);
    // Kept outside the loop and cleared each round, so that its memory is reused.
    std::string value;
    for (int round = 0; round < 200000; ++round) {
        value.clear();
        // Mostly the usual spelling (the first of each list), so that most
        // values come near the common forms.
        for (const auto& choices : parts) {
            // Two draws: the first decides, one time in three, to leave the usual spelling, and
            // the second then picks from the whole list, the usual one included. With ten
            // spellings the first is used in about 70 of 100 rounds. If all twelve parts stay at
            // their first entry, the value is "12 Jun 1995 14:05:09 +0200".
            value += choices[random() % 3 == 0 ? random() % choices.size() : 0];
        }
        // This proves only that the readers agree; whether their common answer is right is the
        // task of the tables. A mismatch ends the test at once, since one cause could otherwise
        // fail thousands of rounds, and the value is printed because it has no other name.
        ASSERT_EQ(parse_date(value), dates_internal::parse_date_by_tokens(value)) << value;
    }
}

// The keys in this table are plain numbers, so it also guards against a mistake in utc, on which
// the other tables rest.
TEST(parse_date, reads_the_values_of_the_table) {
    for (const date_case& c : value_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_date(c.text), c.key) << "value: " << c.text;
    }
}

TEST(message_date_key, gives_every_message_of_the_table_its_key) {
    for (const date_case& c : message_cases) {
        SCOPED_TRACE(c.what);
        // A row without a key expects lowest_date_key, the value that sorts a message without a
        // readable date before all others. The text printed on failure stops nowhere early, since
        // a view writes its zero bytes as well.
        EXPECT_EQ(message_date_key(c.text), c.key.value_or(lowest_date_key)) << "text: " << c.text;
    }
}

TEST(find_date_header, sets_the_key_of_a_record) {
    // Must outlive both records below, which are given a pointer into it and not a copy.
    const std::string text = "From: a@example.org\nDate: Mon, 12 Jun 1995 14:05:09 +0200\n\nbody\n";
    // The cast is needed because initialisation in braces refuses to narrow the string's size_t to
    // 32 bits.
    folder_message message{-5, static_cast<std::int32_t>(text.size()), text.data()};
    // The function returns nothing: its result is the date_key that it writes into the record,
    // which is why the checks look at the record.
    find_date_header(message);
    EXPECT_EQ(message.date_key, 802958709);

    // The same pointer with a length of 0. The bytes behind it still hold a good Date line, so a
    // search that ignored the record's length would find it and return 802958709 instead.
    folder_message empty{-5, 0, text.data()};
    find_date_header(empty);
    EXPECT_EQ(empty.date_key, lowest_date_key);
}

TEST(find_header_value, returns_the_value_with_its_continuation_lines) {
    // The value comes back raw: the space after the colon, the line breaks inside it and the white
    // space that opens each continuation are kept, and only the line feed that ends the last line
    // is left out. Undoing the folding is left to whoever reads the value.
    EXPECT_EQ(find_header_value("Subject: x\nDATE: one\n two\r\n\tthree\nX: y\n\n", "date:"),
              " one\n two\r\n\tthree"sv);
    // The first of two headers with the same name wins. For Received that is the topmost one,
    // which message_date_key relies on.
    EXPECT_EQ(find_header_value("Received: a; b\nReceived: c; d\n\n", "received:"), " a; b"sv);
    // A header with nothing after its colon has an empty value, which is a result and not the same
    // as no header. The name also ends exactly at the end of the text here, so there is no byte
    // after it to look at.
    EXPECT_EQ(find_header_value("Date:", "date:"), ""sv);
    // The empty line ends the header, so a line of the body that looks like a Date header is not
    // found.
    EXPECT_EQ(find_header_value("Subject: x\n\nDate: y\n", "date:"), std::nullopt);
}

// The header search in its plainest form: every line cut out and compared.
std::optional<std::string_view> header_value_line_by_line(std::string_view text,
                                                          std::string_view field) {
    // Ends the text at its first zero byte before anything else is looked at, so that the rest of
    // the function need not think of it. Without a zero byte find gives npos, and substr then
    // keeps the whole text.
    text = text.substr(0, text.find('\0'));
    // Returns where the line that holds position `at` ends: the index of its line feed, or the
    // size of the text for a last line without one. Both the lines and their continuations are
    // measured with it.
    auto line_at = [&](std::size_t at) {
        const std::size_t feed = text.find('\n', at);
        return feed == std::string_view::npos ? text.size() : feed;
    };
    // The loop has no step of its own; `begin` moves at the bottom to the character after the line
    // feed. A text that ends in a line feed leaves `begin` equal to the size, so no empty line is
    // seen there.
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = line_at(begin);
        const std::string_view line = text.substr(begin, end - begin);
        // Position 0 is exempt, so one empty line may stand before the header. From the second
        // line on, an empty line or a lone CR ends the header and with it the search.
        if (begin > 0 && (line.empty() || line == "\r")) break;
        // First the place just after the name, then moved over any spaces and tabs to where the
        // colon must be.
        std::size_t p = field.size();
        // Strictly longer, because at least the colon has to follow the name; the comparison below
        // may then index the line without a check of its own.
        bool named = line.size() > field.size();
        for (std::size_t i = 0; named && i < field.size(); ++i) {
            // Only the line is lowered, so `field` must be in lower case already. The cast matters
            // for bytes above 127: as a negative char they would be outside what std::tolower
            // accepts.
            named = std::tolower(static_cast<unsigned char>(line[i])) == field[i];
        }
        while (named && p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        // Rejects "Date x:", where a word stands before the colon, and "Dated:", where the name
        // goes on. It also rejects a line that ends before any colon; a colon on the next line
        // does not count.
        if (named && p < line.size() && line[p] == ':') {
            std::size_t value_end = end;
            // `value_end` stands on a line feed here, so the next line begins one further on, and
            // the bound comes first for the case that nothing follows. In "Date: a\n b\nX" the
            // first line ends at 7; position 8 is a space, so the end moves to 10; position 11 is
            // X, and the value is positions 5 to 9.
            while (value_end + 1 < text.size() &&
                   (text[value_end + 1] == ' ' || text[value_end + 1] == '\t')) {
                value_end = line_at(value_end + 1);
            }
            // Starts one past the colon at begin + p, so the white space after it belongs to the
            // value, just as find_header_value gives it.
            return text.substr(begin + p + 1, value_end - (begin + p + 1));
        }
        // A line that runs to the end of the text has no line feed to step over, and nothing can
        // follow it.
        if (end == text.size()) break;
        begin = end + 1;
    }
    return std::nullopt;
}

TEST(find_header_value, finds_what_a_line_by_line_search_finds) {
    // Random headers from the bytes that matter to the search: line ends,
    // carriage returns, zero bytes, white space, colons and the letters of
    // the names, in lines long and short, so that lines of interest fall at
    // every place within and across the search's sixteen-byte steps.
    const std::string_view pieces[] = {
        "\n", "\r\n",      "\r",     std::string_view("\0", 1),
        " ",  "\t",        ":",      "d",
        "D",  "Date",      "date :", "DATE:",
        "r",  "Received:", "x",      "Subject: something long enough",
        "e",  "\n\n",      "\n\r\n"};
    // Fixed, so that a failing text turns up again in the next run.
    std::mt19937 random(7);
    std::string text;
    for (int round = 0; round < 200000; ++round) {
        text.clear();
        // From 0 to 39 pieces, so the empty text is tried too, and the longer texts run over many
        // lines.
        const std::size_t count = random() % 40;
        for (std::size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        // In a buffer of its own size, so that AddressSanitizer sees a read
        // past its end.
        const std::unique_ptr<char[]> bytes(new char[text.size()]);
        // For an empty text the array has no elements and nothing is copied; the view below then
        // has size 0, and neither search may read through it.
        std::copy(text.begin(), text.end(), bytes.get());
        const std::string_view header(bytes.get(), text.size());
        // The first two names are the ones that message_date_key asks for. "d:" is as short as a
        // name can be and is often hit by the single letters among the pieces, so it gives many
        // more matches than the long names would.
        for (const std::string_view name : {"date:"sv, "received:"sv, "d:"sv}) {
            // The plain search looks for the colon itself, after any white space, so it takes the
            // name without it.
            const std::string_view field = name.substr(0, name.size() - 1);
            const auto expected = header_value_line_by_line(header, field);
            const auto found = find_header_value(header, name);
            // Must come before the comparisons below, which read through both results. The text is
            // printed in escaped form, since its line ends and zero bytes would not be visible
            // otherwise.
            ASSERT_EQ(found.has_value(), expected.has_value()) << testing::PrintToString(text);
            // Both have found nothing, which is agreement, so the next name is tried.
            if (!found) continue;
            // The place is compared and not the characters, because a text may hold the same value
            // more than once, for example two empty ones, and equal characters would not show that
            // the first of them was taken.
            ASSERT_EQ(found->data() - text.data(), expected->data() - text.data())
                << testing::PrintToString(text);
            // Equal sizes at the same place mean that both searches agree on which lines continue
            // the value and where the last of them ends.
            ASSERT_EQ(found->size(), expected->size()) << testing::PrintToString(text);
        }
    }
}

TEST(month_number, knows_abbreviations_and_full_names_in_any_case) {
    // The rows with 0 are the near misses: "Ju" is too short for an abbreviation, "Junee" starts
    // like a month but is no whole name, and the digit 6 is a number and not a name.
    const struct {
        std::string_view token;
        int number;
    } cases[] = {
        {"Jan", 1},       {"jun", 6},  {"JUN", 6},       {"Jun", 6},        {"June", 6},
        {"DECEMBER", 12}, {"sep", 9},  {"September", 9}, {"may", 5},        {"Ju", 0},
        {"", 0},          {"Sept", 9}, {"Junee", 0},     {"J\xc3\xbcn", 0}, {"6", 0},
    };
    // The token is printed because the rows have no description of their own.
    for (const auto& c : cases) EXPECT_EQ(month_number(c.token), c.number) << c.token;
}

TEST(month_number, knows_the_names_of_other_languages_that_have_one_meaning) {
    // Names with two meanings expect 0, such as "lis" and "lip", and so does "mardi", which starts
    // like March but is a weekday. The last rows cut a name in the middle of its accented letter's
    // word or run several names together, so neither a part of a name nor a name with more behind
    // it may match.
    const struct {
        std::string_view token;
        int number;
    } cases[] = {
        {"avr", 4},         {"Okt", 10},         {"MEI", 5},
        {"dez", 12},        {"M\xc3\xa4r", 3},   {"M\xe4r", 3},
        {"m\xc3\x84rz", 3}, {"M\xc4RZ", 3},      {"Maerz", 3},
        {"mrt", 3},         {"juni", 6},         {"Juli", 7},
        {"septembre", 9},   {"f\xc3\xa9vr", 2},  {"F\xc9VR", 2},
        {"ao\xc3\xbbt", 8}, {"gru", 12},         {"jui", 0},
        {"lis", 0},         {"lip", 0},          {"mardi", 0},
        {"M\xc3\xa4", 0},   {"septembrexxx", 0}, {"m\xc3\xa4rzmaerzm\xc3\xa4rz", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(month_number(c.token), c.number) << c.token;
}

TEST(tables, hold_thirteen_zones_in_slots_of_three) {
    // Twelve full slots of three characters and a last one of two: 12 * 3 + 2 = 38. The slot
    // number is the index into zone_hours, so the names and the hours must be changed together.
    EXPECT_EQ(zone_names.size(), 38u);
    // Slot 3 starts at 3 * 3 = 9, and its hours are checked next to it, which catches two tables
    // that have shifted against each other.
    EXPECT_EQ(zone_names.substr(9, 3), "EZT");
    EXPECT_EQ(zone_hours[3], 2);
    // The last slot starts at 12 * 3 = 36 and has only two characters, so code that reads three
    // from every slot would run past the end of the names.
    EXPECT_EQ(zone_names.substr(36), "UT");
    EXPECT_EQ(zone_hours[12], 0);
    // The first and the last month show that the numbering starts at 1; entry 0 is the empty one.
    EXPECT_EQ(month_names[1], "Jan");
    EXPECT_EQ(month_names[12], "Dec");
}

// Sets TZ for the whole process, or removes it when `zone` is null. Null and an empty string are
// kept apart because on POSIX systems an empty TZ means UTC, while an absent one means the
// system's own zone.
void set_time_zone(const char* zone) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, so no separate call is needed for null.
    _putenv_s("TZ", zone != nullptr ? zone : "");
    // The C library keeps its zone data from the last reading of TZ; without this call the new
    // value might not take effect.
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
    // Null when TZ is not set, which the restoring call below must be able to tell from an empty
    // value.
    const char* saved = std::getenv("TZ");
    // Copied before TZ is changed, because the memory that getenv points to may be overwritten by
    // the change. Later `saved` is only compared with null and no longer read through.
    const std::string before = saved ? saved : "";
    // A zone with daylight time, so that a parser which went through local time would be wrong by
    // a different amount in June than in December.
    set_time_zone("EST5EDT");
    const auto summer = parse_date("Mon, 12 Jun 1995 14:05:09 +0200");
    const auto winter = parse_date("Tue, 12 Dec 1995 14:05:09 +0200");
    // Restored before the checks, so that neither their outcome nor the tests that run afterwards
    // depend on the zone set here.
    set_time_zone(saved != nullptr ? before.c_str() : nullptr);
    EXPECT_EQ(summer, 802958709);
    // 15811200 more than the summer key, exactly 183 days of 86400 seconds. An hour of daylight
    // time that slipped in would break that.
    EXPECT_EQ(winter, 818769909);
}

TEST(parse_date, orders_dates_across_the_old_32_bit_limits) {
    // The second date is 2147483649 seconds before 1970, one below the lowest signed 32-bit
    // number. The fourth is 2147483647, the highest, and the fifth one above it, so a key cut to
    // 32 bits would wrap at these places and fall out of order.
    const char* in_order[] = {
        "1 Jan 1850 00:00:00 +0000",  "13 Dec 1901 20:45:51 +0000", "1 Jan 1970 00:00:00 +0000",
        "19 Jan 2038 03:14:07 +0000", "19 Jan 2038 03:14:08 +0000", "1 Jan 2100 00:00:00 +0000",
    };
    // Comparing neighbours is enough, since the order of the whole list follows from it.
    for (std::size_t i = 1; i < std::size(in_order); ++i) {
        // value() throws when a date was not read, which fails the test. Comparing the optionals
        // themselves would hide that, because an empty optional counts as less than any key and an
        // unread first date would pass.
        EXPECT_LT(parse_date(in_order[i - 1]).value(), parse_date(in_order[i]).value())
            << in_order[i - 1] << " / " << in_order[i];
    }
}

}  // namespace
}  // namespace chronfold
