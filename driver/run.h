// The run of chronfold, from its command line to its exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "folder/folder.h"

namespace chronfold {

// The name under which the former folder file is kept.
std::string backup_name(std::string_view folder_path);

// -1, 0 or 1 as a's date_key is smaller than, equal to or larger than b's.
int compare_date_keys(const folder_message& a, const folder_message& b);

// Oldest first; messages with equal keys keep their order, so a sorted folder
// comes back unchanged. `room` is the memory the sort may take beside the
// records (UINT64_MAX where nothing tells); with less than a second array's
// worth, it sorts them in place.
void sort_by_date(std::vector<folder_message>& messages, std::uint64_t room = UINT64_MAX);

// The whole run: argument check, load, backup check, sort, rewrite, reports.
// `words` are the command-line words after the program's name. Returns the
// exit status.
int run(const std::vector<std::string>& words);

}  // namespace chronfold
