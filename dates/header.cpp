// Finding a header line in a message, and the date key of a whole message.
#include <bit>
#include <cstdint>
#include <cstring>

#include "dates/dates.h"
#include "dates/internal.h"

namespace chronfold {

using namespace dates_internal;

namespace {

// A header line ends at a line feed, and the text at a zero byte. Both are
// looked for in one scan, eight bytes at a time: a call of memchr per line,
// and another for the zero, cost more than the short lines themselves.
const char* line_end_or_zero(const char* from, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101;
        constexpr std::uint64_t highs = 0x8080808080808080;
        for (; end - from >= 8; from += 8) {
            std::uint64_t word;
            std::memcpy(&word, from, 8);
            const std::uint64_t feeds = word ^ (ones * '\n');
            // The lowest marked byte is the first zero byte of either word;
            // a borrow may mark bytes above it, never below.
            const std::uint64_t found =
                ((feeds - ones) & ~feeds & highs) | ((word - ones) & ~word & highs);
            if (found != 0) return from + std::countr_zero(found) / 8;
        }
    }
    while (from < end && *from != '\n' && *from != '\0') ++from;
    return from;
}

// One line of a message: [begin, end), and where the next begins (null at the
// end of the text). A zero byte ends the text, and `text_end` with it.
struct text_line {
    const char* begin;
    const char* end;
    const char* next;
};

text_line line_at(const char* begin, const char*& text_end) {
    const char* end = line_end_or_zero(begin, text_end);
    if (end == text_end) return {begin, end, nullptr};
    if (*end == '\0') {
        text_end = end;
        return {begin, end, nullptr};
    }
    return {begin, end, end + 1};
}

// Where the value of a header line named `field` (lower case, without its
// colon) begins; null when the line is no such header. RFC 5322's obsolete
// syntax lets white space stand between the name and the colon ("Date :").
const char* value_after_name(const char* begin, const char* end, std::string_view field) {
    if (static_cast<std::size_t>(end - begin) <= field.size()) return nullptr;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (fold(begin[i]) != field[i]) return nullptr;
    }
    const char* p = begin + field.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p < end && *p == ':' ? p + 1 : nullptr;
}

}  // namespace

std::optional<std::string_view> find_header_value(std::string_view text, std::string_view name) {
    const std::string_view field = name.substr(0, name.size() - (name.ends_with(':') ? 1 : 0));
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
        if (const char* value_begin = value_after_name(line.begin, line.end, field)) {
            const char* value_end = line.end;
            const char* next = line.next;
            while (next != nullptr && next < text_end && (*next == ' ' || *next == '\t')) {
                const text_line continuation = line_at(next, text_end);
                value_end = continuation.end;
                next = continuation.next;
            }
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
