// The order of a folder's messages: oldest first by their date keys.
#pragma once

#include <cstdint>
#include <vector>

#include "folder/message.h"

namespace chronfold {

// -1, 0 or 1 as a's date_key is smaller than, equal to or larger than b's.
int compare_date_keys(const folder_message& a, const folder_message& b);

// Oldest first; messages with equal keys keep their order, so a sorted folder
// comes back unchanged. `room` is the memory the sort may take beside the
// records (UINT64_MAX where nothing tells); with less than a second array's
// worth, it sorts them in place.
void sort_by_date(std::vector<folder_message>& messages, std::uint64_t room = UINT64_MAX);

}  // namespace chronfold
