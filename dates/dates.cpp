// Date header search and date parsing.
#include "dates/dates.h"

#include <chrono>
#include <cstring>

namespace chronfold {

const std::array<std::string_view, 13> month_names = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const std::array<int, 13> zone_hours = {0, 1, 1, 2, -5, -4, -6, -5, -7, -6, -8, -7, 0};

namespace {

constexpr std::array<std::string_view, 13> full_month_names = {
    "",     "january", "february",  "march",   "april",    "may",     "june",
    "july", "august",  "september", "october", "november", "december"};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality; only A to Z fold.
bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Three characters, folded to lower case, as one number to compare at once.
constexpr std::uint32_t folded_three(const char* text) {
    return std::uint32_t{static_cast<unsigned char>(fold(text[0]))} << 16 |
           std::uint32_t{static_cast<unsigned char>(fold(text[1]))} << 8 |
           static_cast<unsigned char>(fold(text[2]));
}

// The month abbreviations and the three-letter zones, folded.
constexpr std::array<std::uint32_t, 12> folded_months = [] {
    std::array<std::uint32_t, 12> folded{};
    for (int m = 0; m < 12; ++m) folded[m] = folded_three(full_month_names[m + 1].data());
    return folded;
}();

constexpr std::array<std::uint32_t, 12> folded_zones = [] {
    std::array<std::uint32_t, 12> folded{};
    for (std::size_t slot = 0; slot < 12; ++slot)
        folded[slot] = folded_three(zone_names.data() + slot * 3);
    return folded;
}();

bool all_digits(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool all_letters(std::string_view token) {
    for (char c : token) {
        if (!is_letter(c)) return false;
    }
    return !token.empty();
}

// The value of a token of at most `max_digits` digits, or -1.
int small_number(std::string_view token, std::size_t max_digits) {
    if (token.size() > max_digits || !all_digits(token)) return -1;
    int value = 0;
    for (char c : token) value = value * 10 + (c - '0');
    return value;
}

// The tokens of a date value. White space separates them; so does a comment in
// parentheses (nested, an unclosed one running to the end), which is dropped.
// Everything before the first comma outside a comment is a weekday, perhaps
// misspelt, and is dropped unread; later commas only separate.
struct date_tokens {
    static constexpr int capacity = 8;
    // Left uninitialised: only the first `count` are ever read.
    struct token {
        const char* begin;
        std::size_t size;
    } items[capacity];
    int count = 0;

    std::string_view operator[](int i) const { return {items[i].begin, items[i].size}; }
};

enum char_class : unsigned char { word_char, blank_char, comment_char, comma_char };

constexpr std::array<unsigned char, 256> char_classes = [] {
    std::array<unsigned char, 256> classes{};
    classes[' '] = classes['\t'] = classes['\r'] = classes['\n'] = blank_char;
    classes['('] = comment_char;
    classes[','] = comma_char;
    return classes;
}();

unsigned char class_of(char c) { return char_classes[static_cast<unsigned char>(c)]; }

void split_date_value(std::string_view value, date_tokens& tokens) {
    bool seen_comma = false;
    const char* p = value.data();
    const char* const end = p + value.size();
    while (p < end) {
        switch (class_of(*p)) {
            case blank_char:
                ++p;
                break;
            case comment_char: {
                int depth = 0;
                for (; p < end; ++p) {
                    if (*p == '(') ++depth;
                    if (*p == ')' && --depth == 0) break;
                }
                ++p;
                break;
            }
            case comma_char:
                if (!seen_comma) tokens.count = 0;
                seen_comma = true;
                ++p;
                break;
            default: {
                const char* start = p;
                while (p < end && class_of(*p) == word_char) ++p;
                // Words past the last that any date form reads are of no use.
                if (tokens.count < date_tokens::capacity) {
                    tokens.items[tokens.count++] = {start, static_cast<std::size_t>(p - start)};
                }
            }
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
};

// One or two digits below 50 are 2000 onward, 50 to 99 the twentieth century,
// three digits count from 1900, four are the year itself.
int read_year(std::string_view token) {
    const int value = small_number(token, 4);
    if (value < 0) return -1;
    if (token.size() <= 2) return value < 50 ? 2000 + value : 1900 + value;
    if (token.size() == 3) return 1900 + value;
    return value;
}

// A zone glued to a time, such as 14:05:09+0200, is handed back in `rest`.
bool read_time(std::string_view token, civil_time& t, std::string_view& rest) {
    int fields[3] = {0, 0, 0};
    int count = 0;
    std::size_t i = 0;
    while (count < 3) {
        const std::size_t start = i;
        while (i < token.size() && i - start < 2 && is_digit(token[i])) ++i;
        if (i == start) break;
        int value = 0;
        for (std::size_t k = start; k < i; ++k) value = value * 10 + (token[k] - '0');
        fields[count++] = value;
        if (count == 3 || i >= token.size() || token[i] != ':') break;
        if (i + 1 >= token.size() || !is_digit(token[i + 1])) break;
        ++i;
    }
    if (count < 2) return false;
    t.hour = fields[0];
    t.minute = fields[1];
    t.second = fields[2];
    // A fraction of a second or other glued text is passed over; a sign starts a zone.
    rest = token.substr(i);
    if (!rest.empty() && rest[0] != '+' && rest[0] != '-') rest = {};
    return true;
}

// Numeric zones are +HHMM with up to four digits (+0090 is ninety minutes) or
// +HH:MM; named zones are the thirteen of the table, in any case. Anything
// else counts as UT.
std::int64_t zone_offset(std::string_view token) {
    if (token.empty()) return 0;
    if (token[0] == '+' || token[0] == '-') {
        const int sign = token[0] == '-' ? -1 : 1;
        std::size_t i = 1;
        while (i < token.size() && is_digit(token[i])) ++i;
        const std::size_t digits = i - 1;
        if (digits == 0 || digits > 4) return 0;
        const int number = small_number(token.substr(1, digits), 4);
        if (i < token.size() && token[i] == ':' && digits <= 2) {
            const std::string_view after = token.substr(i + 1);
            std::size_t j = 0;
            while (j < after.size() && j < 2 && is_digit(after[j])) ++j;
            const int minutes = j == 0 ? 0 : small_number(after.substr(0, j), 2);
            return sign * (std::int64_t{number} * 3600 + std::int64_t{minutes} * 60);
        }
        return sign * (std::int64_t{number / 100} * 3600 + std::int64_t{number % 100} * 60);
    }
    if (token.size() == 3) {
        const std::uint32_t name = folded_three(token.data());
        for (std::size_t slot = 0; slot < folded_zones.size(); ++slot) {
            if (name == folded_zones[slot]) {
                return std::int64_t{zone_hours[slot]} * 3600;
            }
        }
    }
    // The last slot holds the only two-letter name, UT.
    return 0;
}

// The RFC form: day month year [time] [zone], or the news form 19-Nov-82 in
// place of the first three.
bool read_rfc_form(const date_tokens& tokens, int next, civil_time& t) {
    const int kept = tokens.count;
    std::string_view day_token;
    std::string_view month_token;
    std::string_view year_token;
    const std::string_view first = tokens[next];
    const std::size_t dash = first.find('-');
    if (dash != std::string_view::npos && dash > 0) {
        const std::size_t second_dash = first.find('-', dash + 1);
        if (second_dash == std::string_view::npos) return false;
        day_token = first.substr(0, dash);
        month_token = first.substr(dash + 1, second_dash - dash - 1);
        year_token = first.substr(second_dash + 1);
        next += 1;
    } else {
        if (kept - next < 3) return false;
        day_token = first;
        month_token = tokens[next + 1];
        year_token = tokens[next + 2];
        next += 3;
    }
    t.day = small_number(day_token, 2);
    t.month = month_number(month_token);
    t.year = read_year(year_token);
    if (t.day < 0 || t.month == 0 || t.year < 0) return false;
    std::string_view glued_zone;
    if (next < kept && read_time(tokens[next], t, glued_zone)) ++next;
    if (!glued_zone.empty()) {
        t.zone_seconds = zone_offset(glued_zone);
    } else if (next < kept) {
        t.zone_seconds = zone_offset(tokens[next]);
    }
    return true;
}

// The asctime form: month day time [zone] year.
bool read_asctime_form(const date_tokens& tokens, int first, civil_time& t) {
    const int kept = tokens.count - first;
    if (kept < 4) return false;
    t.month = month_number(tokens[first]);
    t.day = small_number(tokens[first + 1], 2);
    std::string_view glued_zone;
    if (t.month == 0 || t.day < 0 || !read_time(tokens[first + 2], t, glued_zone)) return false;
    int year_at = first + 3;
    if (!all_digits(tokens[year_at])) {
        if (kept < 5) return false;
        t.zone_seconds = zone_offset(tokens[year_at]);
        ++year_at;
    } else if (!glued_zone.empty()) {
        t.zone_seconds = zone_offset(glued_zone);
    }
    t.year = read_year(tokens[year_at]);
    return t.year >= 0;
}

std::int64_t seconds_since_epoch(const civil_time& t) {
    using namespace std::chrono;
    // Day 1 of the month is always valid; the day itself, possibly 0 or past
    // the month's end, is added as a count so that it carries over.
    const sys_days first = year{t.year} / month{static_cast<unsigned>(t.month)} / day{1};
    const std::int64_t days_count = first.time_since_epoch().count() + t.day - 1;
    return days_count * 86400 + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
           t.second - t.zone_seconds;
}

const char* find_byte(const char* from, const char* end, char byte) {
    return static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(end - from)));
}

// One line of a message: [begin, end), and where the next begins (null at the
// end of the text). A zero byte ends the text, and `text_end` with it.
struct text_line {
    const char* begin;
    const char* end;
    const char* next;
};

text_line line_at(const char* begin, const char*& text_end) {
    const char* newline = find_byte(begin, text_end, '\n');
    const char* end = newline != nullptr ? newline : text_end;
    if (const char* zero = find_byte(begin, end, '\0')) {
        text_end = zero;
        return {begin, zero, nullptr};
    }
    return {begin, end, newline != nullptr ? newline + 1 : nullptr};
}

bool starts_with_folded(const char* begin, const char* end, std::string_view name) {
    if (static_cast<std::size_t>(end - begin) < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (fold(begin[i]) != name[i]) return false;
    }
    return true;
}

}  // namespace

int month_number(std::string_view token) {
    if (token.size() < 3) return 0;
    const std::uint32_t head = folded_three(token.data());
    for (int m = 1; m <= 12; ++m) {
        if (head != folded_months[m - 1]) continue;
        // The abbreviation, or the whole English name.
        if (token.size() == 3) return m;
        return equal_folded(token, full_month_names[m]) ? m : 0;
    }
    return 0;
}

std::optional<std::int64_t> parse_date(std::string_view value) {
    date_tokens tokens;
    split_date_value(value, tokens);
    if (tokens.count == 0) return std::nullopt;
    // A leading word without a comma is a weekday too.
    int first = 0;
    if (all_letters(tokens[0]) && month_number(tokens[0]) == 0) first = 1;
    if (first == tokens.count) return std::nullopt;

    civil_time t;
    const bool read = month_number(tokens[first]) != 0 ? read_asctime_form(tokens, first, t)
                                                       : read_rfc_form(tokens, first, t);
    if (!read) return std::nullopt;
    return seconds_since_epoch(t);
}

std::optional<std::string_view> find_header_value(std::string_view text, std::string_view name) {
    const char* text_end = text.data() + text.size();
    const char* begin = text.data();
    bool first = true;
    while (begin != nullptr && begin < text_end) {
        const text_line line = line_at(begin, text_end);
        const std::size_t size = static_cast<std::size_t>(line.end - line.begin);
        // The first line is compared even when empty; any later empty line
        // ends the header.
        if (!first && (size == 0 || (size == 1 && *line.begin == '\r'))) break;
        first = false;
        if (starts_with_folded(line.begin, line.end, name)) {
            const char* value_end = line.end;
            const char* next = line.next;
            while (next != nullptr && next < text_end && (*next == ' ' || *next == '\t')) {
                const text_line continuation = line_at(next, text_end);
                value_end = continuation.end;
                next = continuation.next;
            }
            const char* value_begin = line.begin + name.size();
            return std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin));
        }
        begin = line.next;
    }
    return std::nullopt;
}

std::int64_t message_date_key(std::string_view text) {
    if (const auto value = find_header_value(text, "date:")) {
        if (const auto key = parse_date(*value)) return *key;
    }
    // Mail readers fall back on the time the first relay took the message.
    if (const auto received = find_header_value(text, "received:")) {
        const std::size_t semicolon = received->rfind(';');
        if (semicolon != std::string_view::npos) {
            if (const auto key = parse_date(received->substr(semicolon + 1))) return *key;
        }
    }
    return lowest_date_key;
}

void find_date_header(folder_message& message) {
    message.date_key = message_date_key(message_text(message));
}

}  // namespace chronfold
