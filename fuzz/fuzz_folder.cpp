// Feeds arbitrary bytes to the folder loader: it must either report damage at
// the record after the last good one, or cut records whose lengths add up to
// the bytes it consumed, leaving at most three stray bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dates/dates.h"
#include "folder/folder.h"

using namespace chronfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<char> bytes(data, data + size);
    const char* base = bytes.data();
    message_list list;
    const load_result result = split_records(base, size, find_date_header, list);

    std::size_t consumed = 0;
    for (const folder_message& m : list.messages) {
        if (m.length < 0 || m.text != base + consumed + 4) std::abort();
        consumed += 4 + static_cast<std::size_t>(m.length);
    }
    if (consumed > size) std::abort();
    if (result.status == load_status::loaded) {
        if (size - consumed > 3) std::abort();
    } else if (result.status == load_status::damaged) {
        if (result.message_number != list.messages.size() + 1 || size - consumed < 4) std::abort();
    } else {
        std::abort();
    }
    if (size > 0 && std::memcmp(base, data, size) != 0) std::abort();  // never written
    return 0;
}
