// The merge of a folder's sorted runs (runs.h) into the new file at the save.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folder/folder.h"
#include "platform/error.h"
#include "platform/files.h"

namespace chronfold {

// write_records from the runs: merges them into `file`, each read once. The
// file's bytes are the same as write_records makes.
platform::system_error write_records_from_runs(const platform::new_file& file,
                                               const message_list& list, std::size_t skip,
                                               std::uint64_t memory);

}  // namespace chronfold
