// Message dates: finding a message's Date header and turning its value into a
// date key, the number by which the messages of a folder are put in order.
//
// A date key is a signed count of seconds since 1970-01-01 00:00:00 UTC of the
// moment the header names. It is computed from the calendar alone, never
// through the process's time zone, so it does not depend on TZ and costs no
// system call.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "folder/message.h"

namespace chronfold {

// The key of a message that carries no readable date: it sorts before all others.
inline constexpr std::int64_t lowest_date_key = std::numeric_limits<std::int64_t>::min();

// Month abbreviations, numbered 1 to 12; entry 0 is empty.
extern const std::array<std::string_view, 13> month_names;

// Thirteen zone abbreviations in slots of three characters; the last slot
// holds only "UT".
inline constexpr std::string_view zone_names = "GMTMETCETEZTESTEDTCSTCDTMSTMDTPSTPDTUT";

// Each slot's offset from UT in whole hours, east positive.
extern const std::array<int, 13> zone_hours;

// 1 to 12 for a month abbreviation, "Sept" or a full English month name, in
// any case, or for a month name of another European language that has one
// meaning (avr, M\xc3\xa4rz, maj), its accented letter in UTF-8 or ISO 8859-1;
// 0 for anything else.
int month_number(std::string_view token);

// Reads a Date header value (what follows "date:"): the RFC 5322 form with
// its obsolete syntax (comments and folding anywhere), the asctime form, the
// dashed news form, month-first dates, ISO 8601 and the numeric forms whose
// order is certain, month names of other languages, 12-hour and dotted
// times, RFC 733's times without a colon, and some 45 zone names. No value
// without a readable day, month and year.
std::optional<std::int64_t> parse_date(std::string_view value);

// The value of the first header line named `name` (lower case, colon
// included, such as "date:"), with its continuation lines. White space may
// stand before the colon ("Date :", the obsolete syntax). The header ends at
// the first empty line after the first line (a line holding only CR is
// empty); a zero byte ends the text.
std::optional<std::string_view> find_header_value(std::string_view text, std::string_view name);

// The date key of a whole message: its Date line, else the date after the
// last semicolon of its topmost Received header, else lowest_date_key.
std::int64_t message_date_key(std::string_view text);

// A date key as the calendar and the clock of UTC show it.
struct calendar_time {
    int year = 1970;
    unsigned month = 1;  // 1 to 12
    unsigned day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};
calendar_time calendar_time_of(std::int64_t key);

// The per-message step of loading: sets the message's date_key.
void find_date_header(folder_message& message);

}  // namespace chronfold
