// The run of chronfold, from its command line to its exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "replace/transaction.h"

namespace chronfold {

// The whole run: argument check, load, backup check, sort, rewrite, reports.
// `words` are the command-line words after the program's name. Returns the
// exit status.
int run(const std::vector<std::string>& words);

}  // namespace chronfold
