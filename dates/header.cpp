// Finding a header line in a message, and the date key of a whole message.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "dates/dates.h"
#include "dates/internal.h"

namespace chronfold {

using namespace dates_internal;

namespace {

// A header line ends at a line feed, and the text at a zero byte. Both are
// looked for in one scan, sixteen bytes at a time where there are vector
// instructions, else eight: a call of memchr per line, and another for the
// zero, cost more than the short lines themselves.
const char* line_end_or_zero(const char* from, const char* end) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i feeds = _mm_set1_epi8('\n');
    const __m128i zeros = _mm_setzero_si128();
    for (; end - from >= 16; from += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, feeds), _mm_cmpeq_epi8(bytes, zeros))));
        if (found != 0) return from + std::countr_zero(found);
    }
#endif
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

// From the line feed `from` on: the first line feed after which a line
// begins that may matter to the search, one whose first byte is `lower` or
// `upper` or that may be empty (a line feed or a carriage return), or the
// first zero byte, whichever comes first; `end` where there is neither.
//
// Most header lines are none of these, so they are passed over sixteen
// bytes at a time instead of cut out one by one (the gain is in
// bench/RESULTS.md); where there are no vector instructions, the lines are
// cut out.
const char* next_line_to_read(const char* from, const char* end, char lower, char upper) {
    auto may_matter = [lower, upper](char c) {
        return c == lower || c == upper || c == '\n' || c == '\r';
    };
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen bytes at a time, the line feeds and zero bytes among them
    // found at once; only after each line feed is a byte looked at. The
    // byte after the sixteen is read too, so sixteen and one more must be
    // there.
    const __m128i feeds = _mm_set1_epi8('\n');
    const __m128i zeros = _mm_setzero_si128();
    for (; end - from > 16; from += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        auto ends = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, feeds), _mm_cmpeq_epi8(bytes, zeros))));
        for (; ends != 0; ends &= ends - 1) {
            const char* const at = from + std::countr_zero(ends);
            if (*at == '\0' || may_matter(at[1])) return at;
        }
    }
#endif
    for (;;) {
        from = line_end_or_zero(from, end);
        if (from == end || *from == '\0') return from;
        if (end - from > 1 && may_matter(from[1])) return from;
        ++from;
    }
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
    const char initial = field.empty() ? '\n' : field[0];
    const char initial_upper =
        initial >= 'a' && initial <= 'z' ? static_cast<char>(initial - 32) : initial;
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
        if (line.next == nullptr) break;
        if (field.empty()) {
            // Any line may be the one.
            begin = line.next;
            continue;
        }
        const char* feed = next_line_to_read(line.end, text_end, initial, initial_upper);
        if (feed == text_end || *feed == '\0') break;
        begin = feed + 1;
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
