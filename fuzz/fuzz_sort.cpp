// The sort of a folder's messages against a stable sort by key: for lists
// of a few records to some 70,000 (where the radix sort takes digits of 16
// bits), with keys of few values or of the whole 64-bit range, messages
// without a date, a folder kept in order with new messages at its end, and
// the memory beside the records from none to unlimited (the in-place sort,
// the radix sort and the merge of the new messages), the order must be the
// stable one exactly: equal keys in folder order. Sorting it again changes
// nothing.
//
// Bytes 0-3 choose the room, the count, how the keys are made and how much
// of the list is in order already; the rest is the keys' material.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "dates/dates.h"
#include "sort/sort.h"

using namespace chronfold;

namespace {

std::uint64_t room_for(unsigned choice, const std::uint8_t* material, std::size_t n) {
    const std::uint64_t records = n * sizeof(folder_message);
    // A change of a few bytes, from -3 to 4.
    const std::int64_t nudge = static_cast<std::int64_t>(choice >> 4 & 7) - 3;
    // The radix sort's second array and its counters for `digits` digits.
    auto radix_bytes = [n, records](int digits) {
        const std::uint64_t buckets = n < 65536 ? 256 : 65536;
        return records + buckets * static_cast<std::uint64_t>(digits) * sizeof(std::size_t);
    };
    std::uint64_t room = UINT64_MAX;
    switch (choice & 7) {
        case 0:
        case 1:
            return UINT64_MAX;
        case 2:
            return 0;
        case 3:
            room = records;
            break;
        case 4:
            room = radix_bytes(1 + (choice >> 4 & 7));
            break;
        case 5:
            room = records / 2;
            break;
        default:
            room = std::uint64_t{material[0]} | std::uint64_t{material[1]} << 8 |
                   std::uint64_t{material[2]} << 16;
            break;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(room) + nudge);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const unsigned room_choice = data[0];
    const unsigned count_choice = data[1];
    const unsigned shape = data[2];
    const unsigned in_order = data[3];
    const std::uint8_t* material = data + 4;
    const std::size_t material_size = size - 4;

    std::size_t n = 0;
    switch (count_choice & 3) {
        case 0:
        case 1:
            n = count_choice >> 2;  // up to 63
            break;
        case 2:
            n = material_size * (1 + (count_choice >> 2));  // up to some thousands
            break;
        default:
            n = 65530 + (count_choice >> 2) * 64;  // about the digits' change, up to 69,562
            break;
    }

    // The texts lie one after the other in folder order, as in a folder's
    // bytes: the in-place sort tells equal keys apart by them.
    std::vector<char> texts(n + 1);
    std::vector<folder_message> messages(n);
    const int key_bits = 1 + static_cast<int>(shape & 63);  // how wide the keys are
    const bool negative = (shape & 64) != 0;
    const bool no_dates = (shape & 128) != 0;  // a material byte of 0 is no date
    for (std::size_t i = 0; i < n; ++i) {
        // The material again and again, each turn somewhat changed, so that
        // a long list has more than a few keys.
        const std::uint8_t byte = material[i % material_size];
        const std::uint64_t turn = i / material_size;
        std::uint64_t mixed = (std::uint64_t{byte} << 32 | turn) * 0x9e3779b97f4a7c15u;
        mixed ^= mixed >> 29;
        std::int64_t key = 0;
        if (key_bits < 64) {
            key = static_cast<std::int64_t>(mixed & ((std::uint64_t{1} << key_bits) - 1));
            if (negative) key -= std::int64_t{1} << (key_bits - 1);
        } else {
            key = static_cast<std::int64_t>(mixed);
            if (key == lowest_date_key) ++key;
        }
        if (no_dates && byte == 0) key = lowest_date_key;
        messages[i] = {key, static_cast<std::int32_t>(i % 97), texts.data() + i};
    }
    // A folder kept in order, with the messages that came in since after it.
    const std::size_t ordered = n * (in_order & 15) / 15;
    std::stable_sort(
        messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(ordered),
        [](const folder_message& a, const folder_message& b) { return a.date_key < b.date_key; });
    for (std::size_t i = 0; i < ordered; ++i) messages[i].text = texts.data() + i;

    std::vector<folder_message> expected = messages;
    std::stable_sort(
        expected.begin(), expected.end(),
        [](const folder_message& a, const folder_message& b) { return a.date_key < b.date_key; });

    const std::uint64_t room = room_for(room_choice, material_size >= 3 ? material : data, n);
    sort_by_date(messages, room);
    auto same = [](const std::vector<folder_message>& a, const std::vector<folder_message>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const folder_message& x, const folder_message& y) {
                              return x.date_key == y.date_key && x.length == y.length &&
                                     x.text == y.text;
                          });
    };
    if (!same(messages, expected)) std::abort();
    sort_by_date(messages, room);
    if (!same(messages, expected)) std::abort();
    return 0;
}
