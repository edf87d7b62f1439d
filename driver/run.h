// The run of chronfold, from its command line to its exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "folder/folder.h"

namespace chronfold {

// The name under which the former folder file is kept.
std::string backup_name(std::string_view folder_path);

// The whole run: argument check, load, backup check, sort, rewrite, reports.
// `words` are the command-line words after the program's name. Returns the
// exit status.
int run(const std::vector<std::string>& words);

}  // namespace chronfold
