// The safe replace: the new file made beside the folder and finished, and
// the link and rename (or exchange) that put it in the folder's place while
// the folder file itself keeps the backup name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace chronfold::platform {

// Makes the new file in the folder's directory, so that it can be renamed
// over the folder. Where the system can, it has no name until it is
// finished (Linux's O_TMPFILE), or is deleted by the system should the
// process end before (Windows), so that a run killed at any moment leaves
// nothing behind. Else it gets a random name that no file had,
// `chronfold-XXXXXX.tmp`, never going through an existing file or link.
system_error create_file_beside(const folder_place& place, new_file& file);

// A scratch file in the folder's directory, for the sorted runs of a folder
// larger than memory: it never has a name that outlives the moment of its
// making (Linux's O_TMPFILE, else a name removed at once; on Windows it is
// deleted with its last handle), so that it is gone however the run ends.
// Opened for reading and writing; `file.name` stays empty.
system_error create_scratch_file(const folder_place& place, new_file& file);

// Gives the new file the folder's owner, group and permission bits, then
// every extended attribute of the folder that this process can read, its
// access control list (system.posix_acl_access) among them. Only a refusal
// of the owner (only root may give a file away, a user may set only a group
// of their own, some file systems keep no owners or bits) leaves this
// process's; an attribute that cannot be set is an error, since the new
// file would otherwise grant more than the folder did. On Windows the
// folder's own access entries are given to the new file; the read-only
// attribute follows in replace_keeping_backup.
system_error take_ownership_of(const new_file& file, const folder_place& place,
                               const file_identity& source);

// Flushes the file to the disk, gives it a name where it had none (and sets
// `file.path`) and closes it. Where the system can tell a later run that
// this one still owns the file (Linux's open file description locks), a
// handle that holds it stays in `file.handle` until `file` goes.
system_error finish_file(new_file& file);

// Removes the new file by its name in the folder's directory, and lets go
// of it; a file gone already is no error. Where the file is still held, its
// name goes only while it names this file (Linux): another program's file
// that has taken the name since stays.
error_code remove_new_file(new_file& file);

// Anything of that name in the folder's directory, a dangling symbolic link
// or a directory included.
bool name_taken(const folder_place& place, std::string_view name);

enum class replace_status {
    replaced,
    backup_taken,  // something of the backup's name is there; nothing was done
    changed,       // the folder is not the file that was loaded; nothing was done
    failed,        // see `error`
};

struct replace_result {
    replace_status status = replace_status::replaced;
    system_error error;         // of the step that failed
    bool backup_left = false;   // the backup name could not be removed again
    bool folder_moved = false;  // the folder could not be moved back: it is under the backup name
    // The names could not be put back after the exchange: the folder's name
    // holds the new file, and the former folder is under this path.
    std::string former_at;
    // A change with both files written to: the folder's name holds the new
    // file with what was written to it since it took the name, and the
    // former folder, written to as well, is under this path. Neither is
    // put back over the other.
    std::string changed_former_at;
    // A change where another program put its own file at the backup name
    // once the folder's name held the new file: the new file stays, and
    // holds the former folder's messages; the former folder is not kept.
    bool backup_replaced = false;
    // A change where another program made its own file at the folder's
    // name in the moment that name was free (no links, or Windows): that
    // file keeps the name, the new file is not kept, and the former folder
    // is under this path, its only name.
    std::string taken_former_at;
    // Files that a way back found under a name it was about to move or
    // remove, and that were not what it expected: another program's. Each
    // stays, under the path given.
    std::vector<std::string> left;
};

// A result of `status`, failed at `where` with `error` where there is one.
inline replace_result outcome(replace_status status, step where = step::none,
                              error_code error = 0) {
    replace_result result;
    result.status = status;
    result.error = failed_at(where, error);
    return result;
}

// Puts the finished new file in the folder's place and keeps the folder
// file under `backup_name` in the same directory, never replacing anything
// there, nor anything another program puts at the folder's name meanwhile.
// On Linux, where the file system has hard links and an exchange of two
// names: the folder is linked to the backup name and checked there against
// `source`; the new file's name and the folder's are exchanged
// (renameat2 RENAME_EXCHANGE); what came out must be the former folder,
// unchanged (its bytes, bits, owner, group and extended attributes), else
// the names are exchanged back; its second name is removed, the directory
// synced, and the former folder looked at once more. So the former folder
// has a name the user knows at every instant, and a kill at any moment
// leaves at worst a second name of the backup, which the next run clears.
// Without an exchange (NFS), the new file is renamed over the folder's name
// after the link; without links, the new file is moved to the backup name
// and exchanged with the folder's; without either, the folder is moved
// first.
// On Windows the folder, held against other writers since it was read, is
// opened again with delete access and checked, moved to the backup name by
// its handle, and the new file given the folder's name by a link (or a
// rename) by its handle, neither replacing anything; between the two the
// folder's name is free and the former folder is under the backup name. A
// file that takes the free name stays, and the run reports a change; the
// former folder is checked once more and put back where it changed.
// On failure each step made is undone, and what could not be undone is
// told. From this call on, interruptions are held off until the process
// ends: the run finishes with the report of what happened.
replace_result replace_keeping_backup(folder_place& place, new_file& file,
                                      std::string_view backup_name, const file_identity& source);

}  // namespace chronfold::platform
