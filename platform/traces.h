// What an interrupted run may leave beside the folder, and its clearing
// where that can lose nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace chronfold::platform {

// One run at a time per folder: takes a lock on the folder file held open
// in `place`, which lasts as long as the run holds it open and covers each
// of its names (the backup name too, while that is a second name of it).
// False where another run holds it already; true where the file system
// keeps no such locks, and the run goes on as before.
bool lock_folder_for_this_run(const folder_place& place);

// Looked at before the backup name is: a backup name that is a second name
// of the folder itself (a replace cut short after its link) is removed, as
// is each new file of an earlier run (`chronfold-XXXXXX.tmp`) that is a
// second name of the backup, or that no living run holds any more (each run
// holds its new file from its making to its end), and each name a run
// looked at before removing it (`chronfold-XXXXXX.look`) that is a second
// name of the folder or the backup. The folder or the backup
// keeps every byte of those. Returns the paths of new files of which this
// cannot be told (a file system that keeps no such holds), to be named.
// A name removed from the folder changes its change time: `source`, what
// the folder was when it was loaded, follows where nothing else changed.
std::vector<std::string> clear_traces(const folder_place& place, std::string_view backup_name,
                                      file_identity& source);

// The paths of the files beside the folder of the path `folder_path` that
// have a new file's name. Where a replace moves the folder to its backup
// name before the sorted file takes the folder's (no links, or Windows), a
// run stopped in between leaves no folder of that name: its messages are
// at the backup name, and its sorted file is one of these.
std::vector<std::string> new_files_beside(const char* folder_path);

// Whether `name` is one that a run gives its new file, `chronfold-XXXXXX.tmp`.
bool is_new_file_name(std::string_view name);

// Whether `name` is one that a run moves a name to before it removes it,
// `chronfold-XXXXXX.look`, so as to look at what it holds first. A run
// killed in between leaves it as a second name of the folder or the backup;
// anything else under such a name is another program's, and stays.
bool is_look_name(std::string_view name);

}  // namespace chronfold::platform
