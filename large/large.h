// The way of a folder too large for memory, as the programs hand it to the
// folder's load and save (large_folder_way in folder/folder.h): the cut
// through the reader that makes sorted runs, and the merge or the passes.
#pragma once

#include "folder/folder.h"
#include "large/cut.h"
#include "large/passes.h"

namespace chronfold {

inline constexpr large_folder_way large_folder{&cut_beyond_memory, &write_beyond_memory};

}  // namespace chronfold
