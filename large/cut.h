// Cutting a folder too large for memory into records: its bytes are read
// once, in file order, past the system's cache where the file system allows
// (large/pass_reader.h), and each record gets its step from that copy; where
// there is room for them, the cut makes sorted runs of the folder
// meanwhile (large/runs.h), which the save merges.
#pragma once

#include "folder/folder.h"
#include "folder/message.h"

namespace chronfold {

// read_records for a list whose plan has passes. A damaged folder leaves the
// records before the damage in the list, each with its step run.
load_result cut_beyond_memory(message_list& list, message_step step);

}  // namespace chronfold
