// The replace of a folder by its new file as one transaction, the same for
// chronfold and chronfold-repair: begun (the folder taken for this run, an
// interrupted run's traces cleared, the backup name looked at, the new file
// made, the interruption report set), written, and then committed (the new
// file put in the folder's place, the folder kept under the backup name) or
// abandoned (the new file removed). A transaction that goes out of scope
// without either is abandoned, so that no way out of a program leaves its
// new file behind or skips a step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "folder/folder.h"

namespace chronfold {

// The name under which the former folder file is kept.
std::string backup_name(std::string_view folder_path);

enum class begin_status {
    begun,         // the new file is made, or its making failed (`target.error`)
    backup_taken,  // something has the backup name: no new file is made
    in_use,        // another run holds the folder: nothing is done
};

struct replace_transaction {
    message_list* list = nullptr;
    std::string backup;  // the backup's path, beside the file that is replaced
    save_target target;  // the new file, where one was made
    // The files of an earlier run that this one found and cannot tell to be
    // abandoned, for the caller to name.
    std::vector<std::string> earlier_files;
    bool open = false;  // begun, with a new file, and neither committed nor abandoned

    replace_transaction() = default;
    replace_transaction(const replace_transaction&) = delete;
    replace_transaction& operator=(const replace_transaction&) = delete;
    ~replace_transaction();
};

// Begins the replace of the loaded folder of `list`. From here on an
// interruption prints `interrupted` and removes the new file. The backup is
// kept beside the file that is replaced: where the folder's path is a
// symbolic link, beside the file that it names.
begin_status begin_replace(replace_transaction& transaction, message_list& list,
                           std::string_view interrupted);

// Makes a further file beside the folder for the caller to write within the
// transaction (the bytes that chronfold-repair sets aside), with the
// folder's owner and access. An interruption still removes the transaction's
// new file; the caller names this one in its interruption report.
platform::system_error make_side_file(replace_transaction& transaction, platform::new_file& side);

// Writes the list's messages in their present order to the new file, then
// commits it.
save_result commit_sorted(replace_transaction& transaction);

// Commits a new file that the caller has written itself, or, given the
// error of that writing, abandons it and reports the failure.
save_result commit_written(replace_transaction& transaction, platform::system_error written);

// Removes the new file of a transaction that will not be committed. Returns
// the path of a file that could not be removed, or nothing.
std::string abandon_replace(replace_transaction& transaction);

}  // namespace chronfold
