// Feeds arbitrary message texts to the header search and arbitrary values to
// the date parser: no crash, no read outside the text, the text unchanged,
// every key within the range that the date forms can name, and the parser's
// shortcut for the common forms giving the key of the token reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dates/dates.h"
#include "dates/internal.h"

using namespace chronfold;

namespace {

// Year 0 with every field at its carry-over limit on one side, year 9999 on the
// other; about ±320 billion seconds.
constexpr std::int64_t key_bound = 400'000'000'000;

void check_key(std::int64_t key) {
    if (key != lowest_date_key && (key > key_bound || key < -key_bound)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > INT32_MAX) return 0;
    // Exact-size heap copies, so that a read one past the end is caught.
    auto text = std::make_unique<char[]>(size == 0 ? 1 : size);
    std::memcpy(text.get(), data, size);

    folder_message message{0, static_cast<std::int32_t>(size), text.get()};
    find_date_header(message);
    check_key(message.date_key);

    const std::string_view value(text.get(), size);
    const auto key = parse_date(value);
    if (key) check_key(*key);
    if (key != dates_internal::parse_date_by_tokens(value)) std::abort();
    if (std::memcmp(text.get(), data, size) != 0) std::abort();
    return 0;
}
