// What the loading and saving halves of the folder module share, and no one
// else needs.
#pragma once

#include <sys/stat.h>

#include "folder/folder.h"

namespace chronfold {

file_identity identity_of(const struct stat& st);

// Same file, same size, same modification time.
bool same_file_state(const file_identity& a, const file_identity& b);

// The new file of a save in progress, for the SIGBUS handler to remove; null
// when there is none.
void set_temporary_in_progress(const char* path);

}  // namespace chronfold
