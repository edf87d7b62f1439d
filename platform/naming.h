// A finished new file given a name of its own beside the folder, for a file
// that is kept beside it rather than put in its place.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace chronfold::platform {

// Gives the finished new file `file` the name `name` in the folder's
// directory in one step, never replacing anything there: a name that is
// taken fails with the system's "exists" error (EEXIST, ERROR_ALREADY_EXISTS)
// and the file keeps its name. `file.name` and `file.path` follow the move.
// Where the file system cannot be asked not to replace, the name is looked
// at first, and only another program that takes it within that moment is
// replaced.
system_error give_new_file_name(new_file& file, std::string_view name);

// Whether `error` is the system's "that name exists" error.
bool is_exists_error(error_code error);

}  // namespace chronfold::platform
