// Reading a Date value: its tokens, the date forms of mail and news, the
// time and the zone.
//
// The value is cut into tokens first: runs of digits, runs of letters and
// the punctuation that the forms use (+ - : / .). White space and comments
// (nested; an unclosed one runs to the end) only separate, wherever they
// stand, as RFC 5322 lets folding white space and comments stand between
// any two parts of a date-time. Then the forms are tried on the tokens:
//
//   day month year        12 Jun 1995, 19-Nov-82, 28May2004, 07/Nov/2000
//   month day year        Sep 10 2022, February 5, 2003, Jul-13-1999
//   month day time year   the asctime form: Sat Mar 24 21:23:03 EDT 2007
//   year month day        2001-02-26, 2008.11.30, 92/01/02, 20020722
//   day month year        25-06-2016, 25.06.2016, numeric, the day above 12
//
// each followed by a time and a zone, both optional; the month in English or
// in another European language, where its name has one meaning, and the time
// perhaps RFC 733's four digits without a colon. A numeric date is read
// only where its order is certain: the year first, four digits or two
// above 31, or a day above 12 before a four-digit year. The forms that nearly all mail and news
// carry are read straight from their characters before any of this, with the same result. Nothing
// here allocates or calls the system.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "dates/dates.h"
#include "dates/internal.h"

namespace chronfold {

using namespace dates_internal;

namespace {

enum class kind : unsigned char { number, word, plus, minus, colon, dot, slash };

struct token {
    const char* begin;
    std::uint32_t size;
    kind what;
    bool glued;          // nothing, not even white space, between it and the token before
    std::int32_t value;  // of a number; numbers of more than nine digits are too large to matter

    std::string_view text() const { return {begin, size}; }
};

// A comment's inside, and the number of tokens before it.
struct comment {
    const char* begin;
    std::uint32_t size;
    int after;
};

// The tokens of a date value. Words past the last that any form reads are
// of no use, so a fixed number is kept and nothing is allocated. The first
// comments are kept too: one may name the zone that a broken offset before
// it meant.
struct date_tokens {
    static constexpr int capacity = 24;
    static constexpr int comment_capacity = 4;
    // Left uninitialised: only the first `count` are ever read.
    token items[capacity];
    comment comments[comment_capacity];
    int count = 0;
    int comment_count = 0;
};

enum char_class : unsigned char {
    other_char,
    blank_char,
    comment_char,
    comma_char,
    digit_char,
    letter_char,
    plus_char,
    minus_char,
    colon_char,
    dot_char,
    slash_char,
};

constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> classes{};
    classes[' '] = classes['\t'] = classes['\r'] = classes['\n'] = blank_char;
    classes['('] = comment_char;
    classes[','] = comma_char;
    for (int c = '0'; c <= '9'; ++c) classes[c] = digit_char;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 32] = letter_char;
    classes['+'] = plus_char;
    classes['-'] = minus_char;
    classes[':'] = colon_char;
    classes['.'] = dot_char;
    classes['/'] = slash_char;
    return classes;
}();

unsigned char class_of(char c) { return char_classes[static_cast<unsigned char>(c)]; }

void split_date_value(std::string_view value, date_tokens& tokens) {
    const char* p = value.data();
    const char* const end = p + value.size();
    bool glued = false;
    bool seen_comma = false;
    bool seen_digit = false;
    int leading_words = 0;  // the tokens so far, while they are all words
    auto add = [&](const char* begin, const char* after, kind what, std::int32_t number) {
        if (tokens.count < date_tokens::capacity) {
            tokens.items[tokens.count++] = {begin, static_cast<std::uint32_t>(after - begin), what,
                                            glued, number};
        }
        glued = true;
    };
    while (p < end) {
        const unsigned char c = class_of(*p);
        switch (c) {
            case digit_char: {
                const char* start = p;
                std::int32_t number = 0;
                for (; p < end && class_of(*p) == digit_char; ++p) {
                    if (number < 100'000'000) number = number * 10 + (*p - '0');
                }
                // Ten digits or more: a number no field can hold.
                if (p - start > 9) number = INT32_MAX;
                add(start, p, kind::number, number);
                seen_digit = true;
                break;
            }
            case letter_char: {
                const char* start = p;
                while (p < end && class_of(*p) == letter_char) ++p;
                // A month name with an accented letter (M\xc3\xa4rz, f\xc3\xa9vr, or
                // M\xe4rz in ISO 8859-1) is one word; other bytes above ASCII
                // only separate, as before.
                if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
                    const char* q = p;
                    while (q < end && (class_of(*q) == letter_char ||
                                       static_cast<unsigned char>(*q) >= 0x80)) {
                        ++q;
                    }
                    if (month_number({start, static_cast<std::size_t>(q - start)}) != 0) p = q;
                }
                // Of a run of words at the start that name no month, only
                // the last is kept: no form reads more than a weekday there,
                // and the rest would use up the room of the date.
                if (tokens.count > 0 && leading_words == tokens.count &&
                    month_number({start, static_cast<std::size_t>(p - start)}) == 0 &&
                    month_number(tokens.items[tokens.count - 1].text()) == 0) {
                    --tokens.count;
                    --leading_words;
                }
                add(start, p, kind::word, 0);
                if (leading_words + 1 == tokens.count) ++leading_words;
                // A period that ends an abbreviation (Jun., Wed., P.M.) is part of it.
                if (p < end && *p == '.') ++p;
                break;
            }
            case comment_char: {
                const char* inside = p + 1;
                int depth = 0;
                for (; p < end; ++p) {
                    // A quoted pair stands for its second character alone
                    // (RFC 5322 3.2.1): \( and \) open and close nothing.
                    if (*p == '\\' && p + 1 < end) {
                        ++p;
                        continue;
                    }
                    if (*p == '(') ++depth;
                    if (*p == ')' && --depth == 0) break;
                }
                if (tokens.comment_count < date_tokens::comment_capacity) {
                    tokens.comments[tokens.comment_count++] = {
                        inside, static_cast<std::uint32_t>(p - inside), tokens.count};
                }
                ++p;
                glued = false;
                break;
            }
            case comma_char:
                // A comma between digits is the decimal sign of a fraction
                // (17:16:22,020).
                if (p > value.data() && p + 1 < end && is_digit(p[-1]) && is_digit(p[1])) {
                    add(p, p + 1, kind::dot, 0);
                    ++p;
                    break;
                }
                // Text before the first comma is a weekday, perhaps misspelt,
                // unless it holds a digit (February 5, 2003).
                if (!seen_comma && !seen_digit) {
                    tokens.count = tokens.comment_count = 0;
                    leading_words = 0;
                }
                seen_comma = true;
                glued = false;
                ++p;
                break;
            case plus_char:
            case minus_char:
            case colon_char:
            case dot_char:
            case slash_char: {
                constexpr kind kinds[] = {kind::plus, kind::minus, kind::colon, kind::dot,
                                          kind::slash};
                add(p, p + 1, kinds[c - plus_char], 0);
                ++p;
                break;
            }
            default:
                // White space and any other character only separate.
                glued = false;
                ++p;
        }
    }
}

struct civil_time {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 0 to 99, carried over into the neighbouring months
    int hour = 0;   // 0 to 99, and minutes and seconds likewise, carried over
    int minute = 0;
    int second = 0;
    std::int64_t zone_seconds = 0;  // east of UT positive
    // A POSIX zone of the United States with its summer name (EST5EDT):
    // an hour more east while the country's daylight time runs.
    bool us_daylight_rules = false;
};

// A walk over the tokens; reading past the last gives nothing that matches.
struct reader {
    const date_tokens* tokens;
    int at = 0;

    bool has(int ahead = 0) const { return at + ahead < tokens->count; }
    const token* peek(int ahead = 0) const {
        return has(ahead) ? &tokens->items[at + ahead] : nullptr;
    }
    bool is(kind what, int ahead = 0) const {
        const token* t = peek(ahead);
        return t != nullptr && t->what == what;
    }
    // A number of `least` to `most` digits.
    bool is_number(std::uint32_t least, std::uint32_t most, int ahead = 0) const {
        const token* t = peek(ahead);
        return t != nullptr && t->what == kind::number && t->size >= least && t->size <= most;
    }
    bool is_date_separator(int ahead = 0) const {
        return is(kind::minus, ahead) || is(kind::slash, ahead) || is(kind::dot, ahead);
    }
    int month(int ahead = 0) const {
        const token* t = peek(ahead);
        return t != nullptr && t->what == kind::word ? month_number(t->text()) : 0;
    }
    bool is_word(std::string_view lower, int ahead = 0) const {
        const token* t = peek(ahead);
        return t != nullptr && t->what == kind::word && equal_folded(t->text(), lower);
    }
    std::int32_t value(int ahead = 0) const { return tokens->items[at + ahead].value; }
};

// One or two digits below 50 are 2000 onward, 50 to 99 the twentieth century,
// three digits count from 1900 (RFC 5322), four are the year itself.
int year_of(const token& t) {
    if (t.size <= 2) return t.value < 50 ? 2000 + t.value : 1900 + t.value;
    if (t.size == 3) return 1900 + t.value;
    return t.value;
}

// An ordinal ending glued to a day: 12th, 1st.
void skip_ordinal(reader& r) {
    const token* t = r.peek();
    if (t != nullptr && t->glued &&
        (r.is_word("st") || r.is_word("nd") || r.is_word("rd") || r.is_word("th"))) {
        ++r.at;
    }
}

void skip_date_separator(reader& r) {
    if (r.is_date_separator()) ++r.at;
}

// A year token: one to four digits, and not the hour of a time (a lone
// "12 Jun 14:05" has no year).
bool read_year(reader& r, civil_time& t) {
    if (!r.is_number(1, 4)) return false;
    if (r.peek()->size <= 2 && r.is(kind::colon, 1)) return false;
    t.year = year_of(*r.peek());
    ++r.at;
    return true;
}

// 2001-02-26, 2008.11.30, 2008/11/30, 92/01/02, 20020722.
bool read_year_first(reader& r, civil_time& t) {
    if (r.is_number(8, 8)) {
        const std::int32_t v = r.value();
        t.year = v / 10000;
        t.month = v / 100 % 100;
        t.day = v % 100;
        ++r.at;
    } else {
        const bool year_like = r.is_number(4, 4) || (r.is_number(2, 2) && r.value() > 31);
        if (!year_like || !r.is_date_separator(1) || !r.is_number(1, 2, 2) ||
            r.peek(3) == nullptr || r.peek(3)->what != r.peek(1)->what || !r.is_number(1, 2, 4)) {
            return false;
        }
        t.year = year_of(*r.peek());
        t.month = r.value(2);
        t.day = r.value(4);
        r.at += 5;
    }
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}

// 12 Jun 1995, 19-Nov-82, 28May2004, 07/Nov/2000, 12th June 1995, and a
// day with a leading zero more (017 Jun 2019), as some mailers write it.
bool read_day_first(reader& r, civil_time& t) {
    if (!r.is_number(1, 2) && !(r.is_number(3, 3) && r.peek()->begin[0] == '0')) return false;
    const int day = r.value();
    reader look = r;
    ++look.at;
    skip_ordinal(look);
    skip_date_separator(look);
    const int month = look.month();
    if (month == 0) return false;
    ++look.at;
    skip_date_separator(look);
    if (!read_year(look, t)) return false;
    t.day = day;
    t.month = month;
    r = look;
    return true;
}

// 25-06-2016, 25.06.2016: numeric, day first, where the day is above 12,
// so that it cannot be the month, and the year has four digits, so that it
// cannot come first. Slashes stay unread (31/12/1999), as 01/02/03 does.
bool read_numeric_day_first(reader& r, civil_time& t) {
    if (!r.is_number(1, 2) || r.value() <= 12 || r.value() > 31) return false;
    if ((!r.is(kind::minus, 1) && !r.is(kind::dot, 1)) || !r.is_number(1, 2, 2) ||
        !r.is(r.peek(1)->what, 3) || !r.is_number(4, 4, 4)) {
        return false;
    }
    const int month = r.value(2);
    if (month < 1 || month > 12) return false;
    t.day = r.value();
    t.month = month;
    t.year = r.value(4);
    r.at += 5;
    return true;
}

// No clock is more than 14 hours from UT.
constexpr std::int64_t largest_offset_hours = 14;

// The zone that a comment right after token `at` names, as in
// "-48000 (PST)": a name of the table alone in it, white space aside.
std::optional<int> comment_zone_minutes(const reader& r) {
    for (int i = 0; i < r.tokens->comment_count; ++i) {
        const comment& c = r.tokens->comments[i];
        if (c.after != r.at) continue;
        std::string_view inside(c.begin, c.size);
        while (!inside.empty() && class_of(inside.front()) == blank_char) inside.remove_prefix(1);
        while (!inside.empty() && class_of(inside.back()) == blank_char) inside.remove_suffix(1);
        for (const char ch : inside) {
            if (!is_letter(ch)) return std::nullopt;
        }
        return named_zone_minutes(inside);
    }
    return std::nullopt;
}

// Numeric offsets: +HHMM with up to four digits (+0090 is ninety minutes),
// or +H:MM and +HH:MM. After GMT, UT and UTC one or two digits are hours
// (GMT+2). An offset that no clock has (more digits, or more than 14 hours)
// is none: the zone a comment after it names holds, else UT.
std::int64_t read_signed_offset(reader& r, bool short_is_hours) {
    const int sign = r.is(kind::minus) ? -1 : 1;
    ++r.at;
    if (!r.is(kind::number)) return 0;
    const token& number = *r.peek();
    ++r.at;
    std::int64_t hours = largest_offset_hours + 1;  // more than four digits: none
    std::int64_t minutes = 0;
    if (number.size <= 2 && r.is(kind::colon) && r.is_number(1, 2, 1)) {
        hours = number.value;
        minutes = r.value(1);
        r.at += 2;
    } else if (short_is_hours && number.size <= 2) {
        hours = number.value;
    } else if (number.size <= 4) {
        hours = number.value / 100;
        minutes = number.value % 100;
    }
    if (hours > largest_offset_hours) {
        return std::int64_t{comment_zone_minutes(r).value_or(0)} * 60;
    }
    return sign * (hours * 3600 + minutes * 60);
}

// EST5EDT and its kin: the US zones that POSIX names with their summer
// zone, and the hours each is west of UT.
bool is_us_zone_with_summer(std::string_view name, std::int64_t hours_west,
                            std::string_view summer) {
    constexpr struct {
        std::string_view name, summer;
        int hours;
    } us_zones[] = {{"est", "edt", 5}, {"cst", "cdt", 6}, {"mst", "mdt", 7}, {"pst", "pdt", 8}};
    for (const auto& zone : us_zones) {
        if (hours_west == zone.hours && equal_folded(name, zone.name) &&
            equal_folded(summer, zone.summer)) {
            return true;
        }
    }
    return false;
}

// The zone: a numeric offset; a name of the table, perhaps with an offset
// after GMT, UT or UTC, or in the POSIX way (EST5EDT, MET-1: hours west),
// or followed by DST (MET DST: an hour more east); after a time that
// follows the year, an offset without its sign (0200), which mail software
// means as east. The first of these counts; anything else is UT.
void read_zone(reader& r, bool unsigned_offset_allowed, civil_time& t) {
    t.zone_seconds = 0;
    // A name after a hyphen, as RFC 733 glued it to the time (09:15:02-PST):
    // the hyphen only joins. Digits after it are a western offset.
    if (r.is(kind::minus) && r.is(kind::word, 1) && r.peek(1)->glued) ++r.at;
    if (r.is(kind::plus) || r.is(kind::minus)) {
        t.zone_seconds = read_signed_offset(r, false);
        return;
    }
    if (r.is(kind::word)) {
        const std::string_view name = r.peek()->text();
        ++r.at;
        const bool offset_follows = (r.is(kind::plus) || r.is(kind::minus)) && r.is_number(1, 4, 1);
        if (is_universal_zone(name) && offset_follows) {
            t.zone_seconds = read_signed_offset(r, true);
            return;
        }
        // POSIX TZ style: the hours west of UT glued to the name, perhaps
        // with the summer zone's name glued after them.
        if (name.size() >= 3 && r.peek() != nullptr && r.peek()->glued) {
            int sign = 1;
            int ahead = 0;
            if (r.is(kind::plus) || r.is(kind::minus)) {
                sign = r.is(kind::minus) ? -1 : 1;
                ahead = 1;
            }
            if (r.is_number(1, 2, ahead) && r.peek(ahead)->glued) {
                const std::int64_t hours = r.value(ahead);
                r.at += ahead + 1;
                t.zone_seconds = -sign * hours * 3600;
                if (r.is(kind::word) && r.peek()->glued) {
                    t.us_daylight_rules =
                        sign > 0 && is_us_zone_with_summer(name, hours, r.peek()->text());
                    ++r.at;
                }
                return;
            }
        }
        const std::optional<int> minutes = named_zone_minutes(name);
        t.zone_seconds = std::int64_t{minutes.value_or(0)} * 60;
        if (minutes && r.is_word("dst")) {
            t.zone_seconds += 3600;
            ++r.at;
        }
        return;
    }
    if (unsigned_offset_allowed && r.is_number(3, 4)) {
        const std::int32_t v = r.value();
        if (v / 100 <= 14 && v % 100 < 60) {
            ++r.at;
            t.zone_seconds = std::int64_t{v / 100} * 3600 + std::int64_t{v % 100} * 60;
        }
    }
}

// The tokens of AM or PM after a time: am, pm, a.m., p.m., or a or p glued
// to the time (1:23P). A lone A or P is a military zone. 0 when there is none.
int half_day_tokens(const reader& r) {
    if (r.is_word("am") || r.is_word("pm")) return 1;
    if (!r.is_word("a") && !r.is_word("p")) return 0;
    if (r.is_word("m", 1) && r.peek(1)->glued) return 2;
    return r.peek()->glued ? 1 : 0;
}

void read_half_day(reader& r, civil_time& t) {
    const int tokens = half_day_tokens(r);
    if (tokens == 0) return;
    const bool pm = fold(r.peek()->begin[0]) == 'p';
    r.at += tokens;
    if (t.hour == 12) t.hour = 0;
    if (pm && t.hour < 12) t.hour += 12;
}

// hhmm glued to a zone name with a hyphen, as RFC 733 wrote it (1412-EST):
// a known name after it, and a clock that has the hour and minute.
bool is_time_before_hyphen_zone(const reader& r) {
    if (!r.is_number(4, 4) || !r.is(kind::minus, 1) || !r.peek(1)->glued || !r.is(kind::word, 2) ||
        !r.peek(2)->glued) {
        return false;
    }
    const std::int32_t v = r.value();
    return v / 100 < 24 && v % 100 < 60 && named_zone_minutes(r.peek(2)->text()).has_value();
}

// hhmm without its colon, as RFC 733 let it be written, where it follows a
// date that has its year (3 Mar 84 0917 EST, 2 Feb 1982 1310, 11FEB86
// 0415PM): with AM or PM after it, an hour of 1 to 12; else an hour of 0 to
// 23, and after it, apart from white space, a zone name of the table, an
// offset, or the end of the value. Four digits before anything else may be
// a year or a zone, and stay unread.
bool is_time_without_colon(const reader& r) {
    if (!r.is_number(4, 4)) return false;
    const std::int32_t hour = r.value() / 100;
    if (r.value() % 100 > 59) return false;
    reader after = r;
    ++after.at;
    if (half_day_tokens(after) != 0) return hour >= 1 && hour <= 12;
    if (hour > 23) return false;
    const token* next = after.peek();
    if (next == nullptr) return true;
    if (next->glued) return false;
    if (next->what == kind::word) return named_zone_minutes(next->text()).has_value();
    if (next->what != kind::plus && next->what != kind::minus) return false;
    const token* beyond = after.peek(1);
    return beyond != nullptr && beyond->glued &&
           (beyond->what == kind::number ||
            (next->what == kind::minus && beyond->what == kind::word &&
             named_zone_minutes(beyond->text()).has_value()));
}

// h:mm, h:mm:ss with a fraction, h.mm and h.mm.ss, each perhaps with AM or
// PM, and an hour with AM or PM alone (11pm). After the T of ISO 8601 also
// hhmm, hhmmss and an hour alone; hhmm before a zone glued with a hyphen,
// and hhmm where nothing else can be meant (is_time_without_colon). A lone
// number of one or two digits is no time.
bool read_time(reader& r, civil_time& t, bool after_t) {
    const bool four_digits = r.is_number(4, 4);
    if ((after_t && (four_digits || r.is_number(6, 6))) ||
        (four_digits &&
         (is_time_before_hyphen_zone(r) || (!after_t && is_time_without_colon(r))))) {
        const std::int32_t v = r.value();
        const bool seconds = r.peek()->size == 6;
        t.hour = seconds ? v / 10000 : v / 100;
        t.minute = seconds ? v / 100 % 100 : v % 100;
        t.second = seconds ? v % 100 : 0;
        ++r.at;
    } else {
        if (!r.is_number(1, 2)) return false;
        const int hour = r.value();
        const bool colon = r.is(kind::colon, 1);
        if ((colon || r.is(kind::dot, 1)) && r.is_number(1, 2, 2)) {
            const kind separator = colon ? kind::colon : kind::dot;
            t.minute = r.value(2);
            r.at += 3;
            if (r.is(separator) && r.is_number(1, 2, 1)) {
                t.second = r.value(1);
                r.at += 2;
                // A fraction of a second is passed over.
                if (colon && r.is(kind::dot) && r.is_number(1, 9, 1) && r.peek(1)->glued) r.at += 2;
            }
        } else {
            ++r.at;
            if (!after_t && half_day_tokens(r) == 0) {
                --r.at;
                return false;
            }
        }
        t.hour = hour;
    }
    read_half_day(r, t);
    return true;
}

// A weekday name, perhaps shortened to three letters or more (Sun, Tues,
// Thursday).
bool is_weekday(const reader& r) {
    const token* t = r.peek();
    if (t == nullptr || t->what != kind::word || t->size < 3) return false;
    constexpr std::string_view weekdays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                             "friday", "saturday", "sunday"};
    for (const std::string_view day : weekdays) {
        if (t->size <= day.size() && equal_folded(t->text(), day.substr(0, t->size))) return true;
    }
    return false;
}

// Whatever follows the date: a time and a zone, both optional. A weekday
// may stand between the date and the time (2003/11/02 Sun 14:07:55 PST).
void read_time_and_zone(reader& r, civil_time& t, bool after_t) {
    if (!after_t && is_weekday(r) && r.is(kind::number, 1)) ++r.at;
    const bool timed = read_time(r, t, after_t);
    read_zone(r, timed, t);
}

// Month first: month day year [time] [zone], or the asctime form month day
// time [zone] year.
bool read_month_first(reader& r, civil_time& t) {
    t.month = r.month();
    if (t.month == 0) return false;
    ++r.at;
    skip_date_separator(r);
    if (!r.is_number(1, 2)) return false;
    t.day = r.value();
    ++r.at;
    skip_ordinal(r);
    if (r.is_number(1, 2) && (r.is(kind::colon, 1) || r.is(kind::dot, 1))) {
        if (!read_time(r, t, false)) return false;
        // A number here is the year, never an unsigned zone.
        read_zone(r, false, t);
        return read_year(r, t);
    }
    skip_date_separator(r);
    if (!read_year(r, t)) return false;
    read_time_and_zone(r, t, false);
    return true;
}

// The time as its clock shows it, counted as if it were UT.
std::int64_t clock_seconds(const civil_time& t) {
    using namespace std::chrono;
    // Day 1 of the month is always valid; the day itself, possibly 0 or past
    // the month's end, is added as a count so that it carries over.
    const sys_days first = year{t.year} / month{static_cast<unsigned>(t.month)} / day{1};
    const std::int64_t days_count = first.time_since_epoch().count() + t.day - 1;
    return days_count * 86400 + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
           t.second;
}

// Whether the clock time `at` (as clock_seconds gives it) of `year` falls in
// the United States' daylight time: from 2:00 on its first day to 2:00 on
// its last, as the clocks show it, by the rules of each period since 1967.
bool in_us_daylight_time(int year_number, std::int64_t at) {
    using namespace std::chrono;
    const year y{year_number};
    sys_days start;
    sys_days end;
    if (year_number >= 2007) {
        start = sys_days{y / March / Sunday[2]};
        end = sys_days{y / November / Sunday[1]};
    } else if (year_number >= 1987) {
        start = sys_days{y / April / Sunday[1]};
        end = sys_days{y / October / Sunday[last]};
    } else if (year_number >= 1967) {
        start = sys_days{y / April / Sunday[last]};
        end = sys_days{y / October / Sunday[last]};
    } else {
        return false;
    }
    const std::int64_t from =
        start.time_since_epoch().count() * std::int64_t{86400} + std::int64_t{2} * 3600;
    const std::int64_t to =
        end.time_since_epoch().count() * std::int64_t{86400} + std::int64_t{2} * 3600;
    return at >= from && at < to;
}

std::int64_t seconds_since_epoch(const civil_time& t) {
    const std::int64_t clock = clock_seconds(t);
    std::int64_t zone = t.zone_seconds;
    if (t.us_daylight_rules && in_us_daylight_time(t.year, clock)) zone += 3600;
    return clock - zone;
}

}  // namespace

std::optional<std::int64_t> dates_internal::parse_date_by_tokens(std::string_view value) {
    date_tokens tokens;
    split_date_value(value, tokens);
    reader r{&tokens};
    // Leading words that name no month are a weekday too (Mon, Tues, Wed.),
    // and so is one that names a month where a day and a month follow it:
    // "mar" is Tuesday in French, Spanish and Italian (mar 6 avr 2004).
    while (r.is(kind::word) && (r.month() == 0 || (r.is(kind::number, 1) && r.month(2) != 0))) {
        ++r.at;
    }
    if (!r.has()) return std::nullopt;
    const int start = r.at;

    civil_time t;
    if (read_year_first(r, t)) {
        const bool after_t = r.is_word("t");
        if (after_t) ++r.at;
        read_time_and_zone(r, t, after_t);
        return seconds_since_epoch(t);
    }
    r.at = start;
    t = {};
    if (read_day_first(r, t)) {
        // The web-log form glues the time to the year with a colon.
        if (r.is(kind::colon)) ++r.at;
        read_time_and_zone(r, t, false);
        return seconds_since_epoch(t);
    }
    r.at = start;
    t = {};
    if (read_numeric_day_first(r, t)) {
        read_time_and_zone(r, t, false);
        return seconds_since_epoch(t);
    }
    r.at = start;
    t = {};
    if (read_month_first(r, t)) return seconds_since_epoch(t);
    return std::nullopt;
}

namespace {

// The forms nearly all mail and news software writes, RFC 5322's "Mon, 12
// Jun 1995 14:05:09 +0200" and RFC 822's "12 Jun 95 14:05 GMT" and their
// mixes (a weekday or none, a four- or two-digit year, seconds or none, a
// numeric or a named zone, the dashed news date "19-Nov-82"), read straight
// from the characters, without the token reader's cost (bench/RESULTS.md).
// Anything else, down to a comment or a tab in the wrong
// place, is left to the token reader, which reads these forms the same way:
// whatever follows a numeric zone's four digits is never read, and a named
// zone is taken only where nothing but white space follows it (after GMT
// the token reader would read an offset, after others a comment or more).
struct scanner {
    const char* p;
    const char* end;

    bool at(char c) const { return p < end && *p == c; }
    bool digit() const { return p < end && is_digit(*p); }
    bool blanks() {
        const char* from = p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        return p != from;
    }
    // White space, or a single dash as the dashed date has between its parts.
    bool date_separator() {
        if (blanks()) return true;
        if (!at('-')) return false;
        ++p;
        return true;
    }
    // One to `most` digits, and no more.
    bool number(int most, int& value) {
        value = 0;
        int count = 0;
        for (; digit() && count < most; ++count, ++p) value = value * 10 + (*p - '0');
        return count > 0 && !digit();
    }
    bool exactly_digits(int count, int& value) {
        const char* from = p;
        return number(count, value) && p - from == count;
    }
    std::string_view letters() {
        const char* from = p;
        while (p < end && is_letter(*p)) ++p;
        return {from, static_cast<std::size_t>(p - from)};
    }
    // Nothing but white space, line ends included, to the end.
    bool only_white_space_left() const {
        for (const char* q = p; q < end; ++q) {
            if (*q != ' ' && *q != '\t' && *q != '\r' && *q != '\n') return false;
        }
        return true;
    }
};

std::optional<std::int64_t> parse_common_form(std::string_view value) {
    scanner s{value.data(), value.data() + value.size()};
    s.blanks();
    // The weekday, or whatever stands before the comma: never read.
    if (s.p < s.end && is_letter(*s.p)) {
        s.letters();
        if (!s.at(',')) return std::nullopt;
        ++s.p;
        s.blanks();
    }
    civil_time t;
    if (!s.number(2, t.day) || !s.date_separator()) return std::nullopt;
    t.month = month_number(s.letters());
    if (t.month == 0 || !s.date_separator()) return std::nullopt;
    // Four digits are the year itself; two count as the token reader's do.
    const char* year = s.p;
    if (!s.number(4, t.year)) return std::nullopt;
    if (s.p - year == 2) {
        t.year += t.year < 50 ? 2000 : 1900;
    } else if (s.p - year != 4) {
        return std::nullopt;
    }
    if (!s.blanks() || !s.number(2, t.hour) || !s.at(':')) return std::nullopt;
    ++s.p;
    if (!s.number(2, t.minute)) return std::nullopt;
    if (s.at(':')) {
        ++s.p;
        if (!s.number(2, t.second)) return std::nullopt;
    }
    if (!s.blanks()) return std::nullopt;
    if (s.at('+') || s.at('-')) {
        const int sign = *s.p++ == '-' ? -1 : 1;
        int zone = 0;
        // More than 14 hours is no offset: left to the token reader, which
        // looks for a zone in a comment after it.
        if (!s.exactly_digits(4, zone) || zone / 100 > 14) return std::nullopt;
        t.zone_seconds = sign * (std::int64_t{zone / 100} * 3600 + std::int64_t{zone % 100} * 60);
        return seconds_since_epoch(t);
    }
    // AM and PM after a time change its hour instead of naming a zone.
    const std::string_view zone = s.letters();
    if (zone.empty() || equal_folded(zone, "am") || equal_folded(zone, "pm") ||
        !s.only_white_space_left()) {
        return std::nullopt;
    }
    t.zone_seconds = std::int64_t{named_zone_minutes(zone).value_or(0)} * 60;
    return seconds_since_epoch(t);
}

constexpr std::uint32_t packed_lower(char a, char b, char c) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a) | 0x20) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b) | 0x20) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c) | 0x20);
}

// The English abbreviation of three letters, in any case; 0 for any other.
int english_abbreviation(char a, char b, char c) {
    if (!is_letter(a) || !is_letter(b) || !is_letter(c)) return 0;
    switch (packed_lower(a, b, c)) {
        case packed_lower('j', 'a', 'n'):
            return 1;
        case packed_lower('f', 'e', 'b'):
            return 2;
        case packed_lower('m', 'a', 'r'):
            return 3;
        case packed_lower('a', 'p', 'r'):
            return 4;
        case packed_lower('m', 'a', 'y'):
            return 5;
        case packed_lower('j', 'u', 'n'):
            return 6;
        case packed_lower('j', 'u', 'l'):
            return 7;
        case packed_lower('a', 'u', 'g'):
            return 8;
        case packed_lower('s', 'e', 'p'):
            return 9;
        case packed_lower('o', 'c', 't'):
            return 10;
        case packed_lower('n', 'o', 'v'):
            return 11;
        case packed_lower('d', 'e', 'c'):
            return 12;
        default:
            return 0;
    }
}

constexpr bool is_digit_at(const char* p) { return is_digit(*p); }
constexpr int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The English weekday abbreviation of three letters, in any case.
bool is_english_weekday(const char* p) {
    if (!is_letter(p[0]) || !is_letter(p[1]) || !is_letter(p[2])) return false;
    switch (packed_lower(p[0], p[1], p[2])) {
        case packed_lower('m', 'o', 'n'):
        case packed_lower('t', 'u', 'e'):
        case packed_lower('w', 'e', 'd'):
        case packed_lower('t', 'h', 'u'):
        case packed_lower('f', 'r', 'i'):
        case packed_lower('s', 'a', 't'):
        case packed_lower('s', 'u', 'n'):
            return true;
        default:
            return false;
    }
}

// Two digits, a colon and two digits, and perhaps a colon and two more:
// "21:23:03" or "21:23". The place after it, or null. `p` has at least
// six characters before `end`.
const char* plain_clock(const char* p, const char* end, civil_time& t) {
    if (!is_digit_at(p) || !is_digit_at(p + 1) || p[2] != ':' || !is_digit_at(p + 3) ||
        !is_digit_at(p + 4)) {
        return nullptr;
    }
    t.hour = two_digits(p);
    t.minute = two_digits(p + 3);
    if (p[5] != ':') return p + 5;
    if (end - p < 9 || !is_digit_at(p + 6) || !is_digit_at(p + 7)) return nullptr;
    t.second = two_digits(p + 6);
    return p + 8;
}

// The asctime form as C's asctime and most Unix mailers write it, "Sat Mar
// 24 21:23:03 2007" (the day perhaps after two spaces), from the month on,
// with nothing but white space after the year; the token reader reads it
// the same way.
std::optional<std::int64_t> parse_plain_asctime(const char* p, const char* end) {
    // "Mar 24 21:23:03 2007" at the least.
    if (end - p < 20 || p[3] != ' ') return std::nullopt;
    civil_time t;
    t.month = english_abbreviation(p[0], p[1], p[2]);
    if (t.month == 0) return std::nullopt;
    p += 4;
    if (p[0] == ' ' && is_digit_at(p + 1) && p[2] == ' ') {
        t.day = p[1] - '0';
    } else if (is_digit_at(p) && is_digit_at(p + 1) && p[2] == ' ') {
        t.day = two_digits(p);
    } else {
        return std::nullopt;
    }
    p += 3;
    p = plain_clock(p, end, t);
    if (p == nullptr || end - p < 5 || p[0] != ' ' || !is_digit_at(p + 1) || !is_digit_at(p + 2) ||
        !is_digit_at(p + 3) || !is_digit_at(p + 4)) {
        return std::nullopt;
    }
    t.year = two_digits(p + 1) * 100 + two_digits(p + 3);
    for (p += 5; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return std::nullopt;
    }
    return seconds_since_epoch(t);
}

// The spellings that nearly every message carries, "Mon, 12 Jun 1995
// 14:05:09 +0200" (a weekday or none, a day of one or two digits, the
// month's English abbreviation or a name, a four- or two-digit year,
// seconds or none, a numeric zone or a name, single spaces), the dashed
// "19-Nov-82 16:14:55 EST" and the asctime form, read at fixed places
// instead of scanned for (bench/RESULTS.md). Whatever it reads,
// parse_common_form or the token reader reads the same way, and anything
// else it leaves to them.
std::optional<std::int64_t> parse_plain_form(std::string_view value) {
    const char* p = value.data();
    const char* const end = p + value.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && is_letter(*p)) {
        const char* const word = p;
        while (p < end && is_letter(*p)) ++p;
        if (p - word == 3 && p < end && *p == ' ' && is_english_weekday(word)) {
            return parse_plain_asctime(p + 1, end);
        }
        if (p == end || *p != ',') return std::nullopt;
        ++p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
    }
    // The shortest that is read here, "1 Jan 95 10:00 Z": up to the month,
    // no place is looked at past the end.
    constexpr std::ptrdiff_t shortest = 16;
    if (end - p < shortest || !is_digit_at(p)) return std::nullopt;
    civil_time t;
    if (is_digit_at(p + 1)) {
        t.day = two_digits(p);
        p += 2;
    } else {
        t.day = p[0] - '0';
        p += 1;
    }
    // Day, month and year, a space or a dash after each of the first two:
    // "12 Jun 1995 ", "19-Nov-82 ", "1 January 2000 ".
    if (p[0] != ' ' && p[0] != '-') return std::nullopt;
    const char* const month = ++p;
    while (p < end && is_letter(*p)) ++p;
    const auto month_size = static_cast<std::size_t>(p - month);
    if (month_size == 3) {
        t.month = english_abbreviation(month[0], month[1], month[2]);
    } else if (month_size > 3) {
        t.month = month_number({month, month_size});
    }
    // Then "-82 " or " 1995 " at the least, and the time's six characters.
    if (t.month == 0 || end - p < 12 || (p[0] != ' ' && p[0] != '-') || !is_digit_at(p + 1) ||
        !is_digit_at(p + 2)) {
        return std::nullopt;
    }
    ++p;
    if (p[2] == ' ') {
        const int year = two_digits(p);
        t.year = year + (year < 50 ? 2000 : 1900);
        p += 3;
    } else if (is_digit_at(p + 2) && is_digit_at(p + 3) && p[4] == ' ') {
        t.year = two_digits(p) * 100 + two_digits(p + 2);
        p += 5;
    } else {
        return std::nullopt;
    }
    // The time, "14:05:09 " or "14:05 ", then the zone's first character.
    if (end - p < 7) return std::nullopt;
    p = plain_clock(p, end, t);
    if (p == nullptr || end - p < 2 || p[0] != ' ') return std::nullopt;
    ++p;
    if (*p == '+' || *p == '-') {
        // Four digits and no fifth, at most 14 hours, as parse_common_form
        // takes them.
        if (end - p < 5 || !is_digit_at(p + 1) || !is_digit_at(p + 2) || !is_digit_at(p + 3) ||
            !is_digit_at(p + 4) || (end - p > 5 && is_digit_at(p + 5))) {
            return std::nullopt;
        }
        const int hours = two_digits(p + 1);
        if (hours > 14) return std::nullopt;
        const int sign = *p == '-' ? -1 : 1;
        t.zone_seconds = sign * (std::int64_t{hours} * 3600 + std::int64_t{two_digits(p + 3)} * 60);
        return seconds_since_epoch(t);
    }
    if (!is_letter(*p)) return std::nullopt;
    const char* const zone_begin = p;
    while (p < end && is_letter(*p)) ++p;
    const std::string_view zone(zone_begin, static_cast<std::size_t>(p - zone_begin));
    for (; p < end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return std::nullopt;
    }
    if (equal_folded(zone, "am") || equal_folded(zone, "pm")) return std::nullopt;
    t.zone_seconds = std::int64_t{named_zone_minutes(zone).value_or(0)} * 60;
    return seconds_since_epoch(t);
}

}  // namespace

std::optional<std::int64_t> dates_internal::parse_common_date(std::string_view value) {
    if (const auto key = parse_plain_form(value)) return key;
    return parse_common_form(value);
}

std::optional<std::int64_t> parse_date(std::string_view value) {
    if (const auto key = dates_internal::parse_common_date(value)) return key;
    return dates_internal::parse_date_by_tokens(value);
}

}  // namespace chronfold
