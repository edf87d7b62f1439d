// The month and zone tables of the date parser, and the calendar of a key.
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "dates/dates.h"
#include "dates/internal.h"

namespace chronfold {

using namespace dates_internal;

const std::array<std::string_view, 13> month_names = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const std::array<int, 13> zone_hours = {0, 1, 1, 2, -5, -4, -6, -5, -7, -6, -8, -7, 0};

namespace {

constexpr std::array<std::string_view, 13> full_month_names = {
    "",     "january", "february",  "march",   "april",    "may",     "june",
    "july", "august",  "september", "october", "november", "december"};

struct named_zone {
    std::string_view name;  // lower case
    int minutes;            // east of UT
};

// Each name with the one offset it has in mail. The thirteen of RFC 822's
// time and the older news software come first; then the names that mail
// clients around the world write. A name with more than one meaning in
// practice (IST: India, Ireland, Israel) is left out and counts as UT, as
// does every single-letter military zone but Z.
constexpr named_zone zones[] = {
    {"gmt", 0},    {"ut", 0},     {"met", 60},    {"cet", 60},    {"ezt", 120},  {"est", -300},
    {"edt", -240}, {"cst", -360}, {"cdt", -300},  {"mst", -420},  {"mdt", -360}, {"pst", -480},
    {"pdt", -420}, {"utc", 0},    {"z", 0},       {"wet", 0},     {"west", 60},  {"bst", 60},
    {"mez", 60},   {"mesz", 120}, {"mest", 120},  {"cest", 120},  {"eet", 120},  {"eest", 180},
    {"msk", 180},  {"msd", 240},  {"jst", 540},   {"kst", 540},   {"hkt", 480},  {"sgt", 480},
    {"awst", 480}, {"acst", 570}, {"acdt", 630},  {"aest", 600},  {"aedt", 660}, {"nzst", 720},
    {"nzdt", 780}, {"hst", -600}, {"akst", -540}, {"akdt", -480}, {"ast", -240}, {"adt", -180},
    {"nst", -210}, {"ndt", -150},
};

// Up to four characters, folded to lower case, as one number, so that a
// name is compared with each entry of a table at once.
constexpr std::uint32_t packed(std::string_view text) {
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        key = key << 8 | (i < text.size() ? static_cast<unsigned char>(fold(text[i])) : 0u);
    }
    return key;
}

constexpr std::array<std::uint32_t, 13> packed_months = [] {
    std::array<std::uint32_t, 13> keys{};
    for (std::size_t m = 1; m <= 12; ++m) keys[m] = packed(full_month_names[m].substr(0, 3));
    return keys;
}();

constexpr std::size_t zone_count = std::size(zones);

constexpr std::array<std::uint32_t, zone_count> packed_zones = [] {
    std::array<std::uint32_t, zone_count> keys{};
    for (std::size_t z = 0; z < zone_count; ++z) keys[z] = packed(zones[z].name);
    return keys;
}();

}  // namespace

int month_number(std::string_view token) {
    if (token.size() < 3) return 0;
    const std::uint32_t head = packed(token.substr(0, 3));
    for (int m = 1; m <= 12; ++m) {
        if (head != packed_months[m]) continue;
        // The abbreviation, the whole English name, or September's "Sept".
        if (token.size() == 3 || equal_folded(token, full_month_names[m]) ||
            (m == 9 && equal_folded(token, "sept"))) {
            return m;
        }
        return 0;
    }
    return 0;
}

calendar_time calendar_time_of(std::int64_t key) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{key}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    return {int{date.year()},
            unsigned{date.month()},
            unsigned{date.day()},
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count())};
}

namespace dates_internal {

std::optional<int> named_zone_minutes(std::string_view name) {
    if (name.empty() || name.size() > 4) return std::nullopt;
    const std::uint32_t key = packed(name);
    for (std::size_t z = 0; z < zone_count; ++z) {
        if (key == packed_zones[z]) return zones[z].minutes;
    }
    return std::nullopt;
}

bool is_universal_zone(std::string_view name) {
    return equal_folded(name, "gmt") || equal_folded(name, "ut") || equal_folded(name, "utc");
}

}  // namespace dates_internal

}  // namespace chronfold
