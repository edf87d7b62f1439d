// Differential fuzzing of the date reader's shortcut for the common forms
// against its token reader: wherever the shortcut gives a key, the token
// reader gives the same one, and the whole reader gives the token reader's.
//
// The input is read twice: as a value itself, and as the choices of a value
// built from the parts of the common forms and their near misses, with one
// byte then put in at a place of its choice, so that most runs come near
// what the shortcut reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "dates/dates.h"
#include "dates/internal.h"

using namespace chronfold;

namespace {

// In a heap copy of its own size, so that a read one past the end is
// caught.
void check(std::string_view bytes) {
    const auto copy = std::make_unique<char[]>(bytes.empty() ? 1 : bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const std::string_view value(copy.get(), bytes.size());
    const auto tokens = dates_internal::parse_date_by_tokens(value);
    const auto common = dates_internal::parse_common_date(value);
    if (common && common != tokens) std::abort();
    if (parse_date(value) != tokens) std::abort();
}

// The input's bytes, one choice at a time; zeros once it is used up.
struct choices {
    const std::uint8_t* data;
    std::size_t size;

    unsigned next() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    template <std::size_t n>
    std::string_view pick(const std::string_view (&list)[n]) {
        return list[next() % n];
    }
    // Two digits, or now and then one or three.
    std::string number(unsigned below) {
        const unsigned value = next() % below;
        const unsigned shape = next() % 8;
        std::string text = std::to_string(value);
        if (shape < 5 && text.size() == 1) text.insert(0, "0");
        if (shape == 7) text.insert(0, "0");
        return text;
    }
};

constexpr std::string_view leads[] = {"", "", " ", "  ", "\t", "(c) "};
constexpr std::string_view weekdays[] = {"Mon, ", "Tue,",  "",      "Thursday, ", "Sat ", "Sun ",
                                         "mon ",  "Fri  ", "Mar, ", "X1, ",       ", ",   "Wed "};
constexpr std::string_view separators[] = {" ", " ", "-", "  ", "\t", "", "/", "--", " -"};
constexpr std::string_view months[] = {"Jun",     "Jan",  "dec",  "SEP",        "Sept", "June",
                                       "January", "Foo",  "Ju",   "Jun.",       "avr",  "juni",
                                       "mrz",     "Mayo", "Junn", "M\xc3\xa4r", "Sat",  "Mon"};
constexpr std::string_view years[] = {"1995", "2024", "95", "05", "49", "50", "5", "199", "19950"};
constexpr std::string_view after_times[] = {" ", " ", "", "  ", "\t", "pm ", " am "};
constexpr std::string_view zones[] = {"+0200",    "-0530",   "GMT",   "est",   "UT",  "Z",
                                      "XYZW",     "+02000",  "+1500", "-9999", "PM",  "EST5EDT",
                                      "GMT+1",    "MET DST", "+2",    "",      "(x)", "2007",
                                      "EDT 2007", "-EST",    "0200",  "+02:00"};
constexpr std::string_view tails[] = {"",   "",  "\r\n",  " (CEST)",     " x", "0",   ":",
                                      "\r", ".", " 2007", "\r\n\t+0100", " (", " DST"};

std::string built_value(choices& c) {
    std::string value(c.pick(leads));
    const bool asctime = c.next() % 4 == 0;
    if (asctime) {
        // Sat Mar 24 21:23:03 2007, and its kin.
        value += c.pick(weekdays);
        value += c.pick(months);
        value += c.pick(separators);
        value += c.next() % 2 == 0 ? " " + std::to_string(c.next() % 10) : c.number(40);
        value += c.pick(separators);
    } else {
        value += c.pick(weekdays);
        value += c.number(40);
        value += c.pick(separators);
        value += c.pick(months);
        value += c.pick(separators);
        value += c.pick(years);
        value += c.pick(separators);
    }
    value += c.number(30) + ":" + c.number(70);
    if (c.next() % 4 != 0) value += ":" + c.number(70);
    value += c.pick(after_times);
    value += asctime && c.next() % 2 == 0 ? std::string(c.pick(years)) : std::string(c.pick(zones));
    value += c.pick(tails);
    // One byte of the input, put in or written over at a place it names.
    if (c.size >= 3) {
        const std::size_t at = c.next() % (value.size() + 1);
        const char byte = static_cast<char>(c.next());
        if (c.next() % 2 == 0 || at == value.size()) {
            value.insert(at, 1, byte);
        } else {
            value[at] = byte;
        }
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check({reinterpret_cast<const char*>(data), size});
    choices c{data, size};
    check(built_value(c));
    return 0;
}
