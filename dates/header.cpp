// Finding a header line in a message, and the date key of a whole message.
#include <cstring>

#include "dates/dates.h"
#include "dates/internal.h"

namespace chronfold {

using namespace dates_internal;

namespace {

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
