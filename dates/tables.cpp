// The month and zone tables of the date parser, and the calendar of a key.
#include <algorithm>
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

// The abbreviation, the whole English name, or September's "Sept"; 0 for
// anything else.
constexpr int english_month_number(std::string_view token) {
    const std::uint32_t head = packed(token.substr(0, 3));
    for (int m = 1; m <= 12; ++m) {
        if (head != packed_months[m]) continue;
        if (token.size() == 3 || equal_folded(token, full_month_names[m]) ||
            (m == 9 && equal_folded(token, "sept"))) {
            return m;
        }
        return 0;
    }
    return 0;
}

struct named_month {
    std::string_view name;  // lower case, a letter with an accent in UTF-8
    int number;
};

// The month names that mail clients write in the other languages of western
// and northern Europe: French, German, Dutch, Spanish, Italian, Portuguese,
// Swedish, Danish, Norwegian, and Polish abbreviations; the abbreviations,
// the full names, and their spellings without the accent (Maerz, fevrier).
// A name that means one month in one language and another in a second is
// left out, so that it is no month at all: French "jui" (juin or juillet),
// Polish "lip" and "lis" (July and November, June and October in Croatian).
// The English names are looked up first; where one is spelt the same here,
// it means the same month.
constexpr named_month other_language_months[] = {
    {"janv", 1},
    {"janvier", 1},
    {"januar", 1},
    {"januari", 1},
    {"j\xc3\xa4n", 1},
    {"j\xc3\xa4nner", 1},
    {"jaen", 1},
    {"jaenner", 1},
    {"ene", 1},
    {"enero", 1},
    {"gen", 1},
    {"gennaio", 1},
    {"janeiro", 1},
    {"sty", 1},
    {"f\xc3\xa9v", 2},
    {"f\xc3\xa9vr", 2},
    {"f\xc3\xa9vrier", 2},
    {"fev", 2},
    {"fevr", 2},
    {"fevrier", 2},
    {"februar", 2},
    {"februari", 2},
    {"febrero", 2},
    {"febbraio", 2},
    {"fevereiro", 2},
    {"lut", 2},
    {"m\xc3\xa4r", 3},
    {"m\xc3\xa4rz", 3},
    {"maerz", 3},
    {"mrz", 3},
    {"mars", 3},
    {"marts", 3},
    {"maart", 3},
    {"mrt", 3},
    {"marzo", 3},
    {"mar\xc3\xa7o", 3},
    {"marco", 3},
    {"avr", 4},
    {"avril", 4},
    {"abr", 4},
    {"abril", 4},
    {"aprile", 4},
    {"kwi", 4},
    {"mai", 5},
    {"maj", 5},
    {"mei", 5},
    {"mayo", 5},
    {"maio", 5},
    {"mag", 5},
    {"maggio", 5},
    {"juin", 6},
    {"juni", 6},
    {"junio", 6},
    {"junho", 6},
    {"giu", 6},
    {"giugno", 6},
    {"cze", 6},
    {"juil", 7},
    {"juillet", 7},
    {"juli", 7},
    {"julio", 7},
    {"julho", 7},
    {"lug", 7},
    {"luglio", 7},
    {"ao\xc3\xbb", 8},
    {"ao\xc3\xbbt", 8},
    {"aou", 8},
    {"aout", 8},
    {"augusti", 8},
    {"augustus", 8},
    {"ago", 8},
    {"agosto", 8},
    {"sie", 8},
    {"set", 9},
    {"septembre", 9},
    {"septiembre", 9},
    {"setiembre", 9},
    {"settembre", 9},
    {"setembro", 9},
    {"wrz", 9},
    {"okt", 10},
    {"oktober", 10},
    {"octobre", 10},
    {"octubre", 10},
    {"ott", 10},
    {"ottobre", 10},
    {"out", 10},
    {"outubro", 10},
    {"pa\xc5\xba", 10},
    {"paz", 10},
    {"novembre", 11},
    {"noviembre", 11},
    {"novembro", 11},
    {"d\xc3\xa9"
     "c",
     12},
    {"d\xc3\xa9"
     "cembre",
     12},
    {"decembre", 12},
    {"dez", 12},
    {"dezember", 12},
    {"dezembro", 12},
    {"dic", 12},
    {"diciembre", 12},
    {"dicembre", 12},
    {"des", 12},
    {"desember", 12},
    {"gru", 12},
};

constexpr std::size_t other_language_month_count = std::size(other_language_months);

// The longest name of the table, in bytes, and room for it.
constexpr std::size_t longest_month_name = 12;

constexpr std::array<named_month, other_language_month_count> sorted_other_language_months = [] {
    std::array<named_month, other_language_month_count> months{};
    std::copy(std::begin(other_language_months), std::end(other_language_months), months.begin());
    std::sort(months.begin(), months.end(),
              [](const named_month& a, const named_month& b) { return a.name < b.name; });
    return months;
}();

// Each name once, none longer than the room for it, and none that English
// reads as another month.
static_assert([] {
    for (std::size_t i = 0; i < other_language_month_count; ++i) {
        const named_month& m = sorted_other_language_months[i];
        if (m.name.size() < 3 || m.name.size() > longest_month_name) return false;
        if (i > 0 && sorted_other_language_months[i - 1].name == m.name) return false;
        const int english = english_month_number(m.name);
        if (english != 0 && english != m.number) return false;
    }
    return true;
}());

// Which second characters follow each first letter in the names of the
// table: bits 0 to 25 for a to z, bit 26 for a byte above ASCII. Most words
// that are no month, the English weekdays among them, begin with a pair that
// no name has, and are told apart by it alone.
constexpr std::array<std::uint32_t, 26> other_language_month_pairs = [] {
    std::array<std::uint32_t, 26> pairs{};
    for (const named_month& m : other_language_months) {
        const char second = m.name[1];
        pairs[static_cast<std::size_t>(m.name[0] - 'a')] |=
            std::uint32_t{1} << (is_letter(second) ? second - 'a' : 26);
    }
    return pairs;
}();

// A month name of the table, in any case, its accented letter in UTF-8 or
// as the one byte of ISO 8859-1 (M\xe4rz); 0 for anything else.
int other_language_month_number(std::string_view token) {
    if (token.size() < 3 || !is_letter(token[0])) return 0;
    const char second = fold(token[1]);
    int second_bit = 26;
    if (is_letter(second)) {
        second_bit = second - 'a';
    } else if (static_cast<unsigned char>(second) < 0x80) {
        return 0;
    }
    const std::uint32_t pairs =
        other_language_month_pairs[static_cast<std::size_t>(fold(token[0]) - 'a')];
    if ((pairs >> second_bit & 1u) == 0) return 0;
    std::array<char, longest_month_name> folded{};
    std::size_t size = 0;
    auto put = [&](unsigned char c) {
        if (size == folded.size()) return false;
        folded[size++] = static_cast<char>(c);
        return true;
    };
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c < 0x80) {
            if (!put(static_cast<unsigned char>(fold(static_cast<char>(c))))) return 0;
            continue;
        }
        unsigned char lead = 0;
        unsigned char trail = 0;
        if (c >= 0xc2 && c <= 0xdf && i + 1 < token.size() &&
            (static_cast<unsigned char>(token[i + 1]) & 0xc0) == 0x80) {
            lead = c;
            trail = static_cast<unsigned char>(token[++i]);
        } else {
            // A byte of ISO 8859-1, as UTF-8 writes its letter.
            lead = static_cast<unsigned char>(0xc0 | c >> 6);
            trail = static_cast<unsigned char>(0x80 | (c & 0x3f));
        }
        // The capitals of Latin-1, \xc3\x80 to \xc3\x9e but the sign of
        // multiplication, fold to their small letters.
        if (lead == 0xc3 && trail <= 0x9e && trail != 0x97) trail += 0x20;
        if (!put(lead) || !put(trail)) return 0;
    }
    const std::string_view name(folded.data(), size);
    const auto* const found =
        std::lower_bound(sorted_other_language_months.begin(), sorted_other_language_months.end(),
                         name, [](const named_month& m, std::string_view n) { return m.name < n; });
    return found != sorted_other_language_months.end() && found->name == name ? found->number : 0;
}

constexpr std::size_t zone_count = std::size(zones);

constexpr std::array<std::uint32_t, zone_count> packed_zones = [] {
    std::array<std::uint32_t, zone_count> keys{};
    for (std::size_t z = 0; z < zone_count; ++z) keys[z] = packed(zones[z].name);
    return keys;
}();

}  // namespace

int month_number(std::string_view token) {
    if (token.size() < 3) return 0;
    if (const int m = english_month_number(token)) return m;
    return other_language_month_number(token);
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
