// Writing a folder too large for memory at the save: from the sorted runs
// that the cut made (large/merge.h), or, where there are none, in passes
// over the folder's bytes.
#pragma once

#include <cstddef>

#include "folder/folder.h"
#include "folder/plan.h"
#include "platform/error.h"
#include "platform/files.h"

namespace chronfold {

// write_records in passes of about `pass_size` bytes of output each: each
// pass reads the records of its stretch in file order, writes them at their
// places and lets the system drop the written pages. The file's bytes are the
// same as write_records makes. With `uncached`, the passes read the folder
// again past the system's cache where the file system allows, else the
// list's bytes.
platform::system_error write_records_in_passes(const platform::new_file& file,
                                               const message_list& list, std::size_t skip,
                                               std::size_t pass_size, bool uncached = false);

// Writes the records of `list.messages`, in order, to `file` as the save's
// plan allows: from the runs where the cut made them, else in passes.
// Leaves out the first `skip` bytes as write_records does.
platform::system_error write_beyond_memory(const platform::new_file& file, const message_list& list,
                                           std::size_t skip, const save_plan& save);

}  // namespace chronfold
