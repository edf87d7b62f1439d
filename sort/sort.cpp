// The order of a folder's messages: a stable radix sort of the records by
// their date keys, and the shortcut for a folder that was in order already.
#include "sort/sort.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "dates/dates.h"
#include "platform/memory.h"

namespace chronfold {

int compare_date_keys(const folder_message& a, const folder_message& b) {
    if (a.date_key < b.date_key) return -1;
    return a.date_key > b.date_key ? 1 : 0;
}

namespace {

bool earlier(const folder_message& a, const folder_message& b) {
    return compare_date_keys(a, b) < 0;
}

// Without memory for a second array: an in-place sort that gives the stable
// order all the same, since the texts lie in the folder's bytes in file
// order, and std::sort takes no memory of its own (std::stable_sort does).
void sort_in_place(std::vector<folder_message>& messages) {
    std::sort(messages.begin(), messages.end(),
              [](const folder_message& a, const folder_message& b) {
                  const int order = compare_date_keys(a, b);
                  return order != 0 ? order < 0 : std::less<const char*>()(a.text, b.text);
              });
}

void radix_sort_by_date(std::vector<folder_message>& messages, std::uint64_t room) {
    // A stable radix sort of the records gives the order of compare_date_keys,
    // equal keys in file order, several times faster than a comparison sort.
    // It sorts by each key's distance from the smallest one, so that the
    // digits all keys share cost no pass; messages without a date, which
    // carry the lowest key, count as distance 0 and lead.
    const std::size_t n = messages.size();
    if (n < 2) return;
    // Digits of 16 bits take two passes over a folder's decades, but their
    // 65,536 counters cost more than a small folder's records: below that
    // many records, four passes of 8-bit digits are cheaper.
    const int digit_bits = n < 65536 ? 8 : 16;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const folder_message& m : messages) {
        if (m.date_key == lowest_date_key) continue;
        smallest = std::min(smallest, m.date_key);
        largest = std::max(largest, m.date_key);
    }
    if (smallest > largest) return;  // no message has a date
    // Unsigned arithmetic: the distance of any two keys fits.
    const auto base = static_cast<std::uint64_t>(smallest) - 1;
    auto distance = [base](const folder_message& m) {
        return m.date_key == lowest_date_key ? 0 : static_cast<std::uint64_t>(m.date_key) - base;
    };
    const std::uint64_t range = static_cast<std::uint64_t>(largest) - base;
    int digits = 0;
    while (digits * digit_bits < 64 && (range >> (digits * digit_bits)) != 0) ++digits;
    const std::size_t bytes = n * sizeof(folder_message);
    const std::size_t count_bytes =
        buckets * static_cast<std::size_t>(digits) * sizeof(std::size_t);
    // In a memory cgroup a mapping is granted and its pages are not: the
    // process would be killed as it touches them.
    if (bytes + count_bytes > room) {
        sort_in_place(messages);
        return;
    }
    const platform::scratch_room scratch = platform::take_scratch(bytes);
    std::vector<std::size_t> count;
    try {
        count.assign(buckets * static_cast<std::size_t>(digits), 0);
    } catch (const std::bad_alloc&) {
    }
    if (scratch == nullptr || count.empty()) {
        sort_in_place(messages);
        return;
    }
    // The counts of every digit in one pass over the records.
    for (const folder_message& m : messages) {
        const std::uint64_t d = distance(m);
        for (int i = 0; i < digits; ++i) {
            ++count[static_cast<std::size_t>(i) * buckets +
                    (d >> (i * digit_bits) & (buckets - 1))];
        }
    }
    folder_message* from = messages.data();
    auto* to = static_cast<folder_message*>(scratch.get());
    for (int i = 0; i < digits; ++i) {
        std::size_t* const starts = count.data() + static_cast<std::size_t>(i) * buckets;
        const int shift = i * digit_bits;
        // A digit that is the same in every key changes nothing.
        if (starts[distance(from[0]) >> shift & (buckets - 1)] == n) continue;
        std::size_t start = 0;
        for (std::size_t b = 0; b < buckets; ++b) start += std::exchange(starts[b], start);
        for (std::size_t k = 0; k < n; ++k) {
            ::new (to + starts[distance(from[k]) >> shift & (buckets - 1)]++)
                folder_message(from[k]);
        }
        std::swap(from, to);
    }
    if (from != messages.data()) std::copy(from, from + n, messages.data());
}

}  // namespace

void sort_by_date(std::vector<folder_message>& messages, std::uint64_t room) {
    // A folder kept in order is in order up to the messages that came in
    // since: only those are sorted, then merged in from the end. On equal
    // keys the later ones in the file go last, as a stable sort has them.
    const auto ordered_end = std::is_sorted_until(messages.begin(), messages.end(), earlier);
    const auto ordered = static_cast<std::size_t>(ordered_end - messages.begin());
    if (ordered == messages.size()) return;
    const std::uint64_t rest_bytes = (messages.size() - ordered) * sizeof(folder_message);
    if (ordered < messages.size() / 2 || rest_bytes > room) {
        radix_sort_by_date(messages, room);
        return;
    }
    std::vector<folder_message> rest;
    try {
        rest.assign(ordered_end, messages.end());
    } catch (const std::bad_alloc&) {
        radix_sort_by_date(messages, 0);  // which sorts in place without memory
        return;
    }
    radix_sort_by_date(rest, room - rest_bytes);
    std::size_t from_ordered = ordered;
    std::size_t from_rest = rest.size();
    for (std::size_t to = messages.size(); from_rest > 0;) {
        if (from_ordered > 0 && earlier(rest[from_rest - 1], messages[from_ordered - 1])) {
            messages[--to] = messages[--from_ordered];
        } else {
            messages[--to] = rest[--from_rest];
        }
    }
}

}  // namespace chronfold
