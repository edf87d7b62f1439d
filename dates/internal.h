// What the pieces of the dates module share and no one else needs: ASCII
// case folding and the zone table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace chronfold::dates_internal {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality of `text` with `lower`, which is in lower
// case already; only A to Z fold.
constexpr bool equal_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (fold(text[i]) != lower[i]) return false;
    }
    return true;
}

// A zone name of the table, in any case: its offset east of UT in minutes.
// No value for a name the table does not hold.
std::optional<int> named_zone_minutes(std::string_view name);

// GMT, UT and UTC: the names after which an offset may follow as it is
// written (GMT+0100).
bool is_universal_zone(std::string_view name);

// parse_date without its shortcut for the common forms: every value goes
// through the token reader.
std::optional<std::int64_t> parse_date_by_tokens(std::string_view value);

// parse_date's shortcut alone: the key of a value in one of the common forms,
// the same as the token reader's; no value for anything else, which
// parse_date leaves to the token reader.
std::optional<std::int64_t> parse_common_date(std::string_view value);

}  // namespace chronfold::dates_internal
