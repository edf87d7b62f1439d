// Every text chronfold prints. All of them go to standard output; the odd
// spellings are the tool's own and users' scripts may match them, so they
// stay as they are.
#pragma once

namespace chronfold::texts {

inline constexpr const char usage[] =
    "Call: chronfold <folder>\n"
    "\nProgram to order YARN folders by date in message-header.\n"
    "Written by the chronfold authors.\n"
    "The former folder is kept beside it as <folder>.old.\n"
    "To sort the folder again, remove or rename <folder>.old first.\n";

inline constexpr const char version[] = "chronfold %s\n";

inline constexpr const char folder_missing[] = "Folder %s does not exist\n";
// The line after folder_missing where the name exists: the system's reason,
// or what the name holds instead of a file.
inline constexpr const char cannot_open[] = "%s cannot be opened: %s\n";
inline constexpr const char not_a_folder_file[] = "%s is %s, not a folder file\n";
// The line after folder_missing where the backup name is there: a run
// stopped in the moment that the folder's name was free (no links, or
// Windows) leaves the former folder there, and its sorted file beside it.
inline constexpr const char former_at_backup[] =
    "%s is there: if a run was stopped while it put the sorted folder in place, it is the former "
    "folder; rename it back to %s\n";
inline constexpr const char grow_failed[] = "Increasing of message-array failed, message nr %zu\n";
inline constexpr const char buffer_failed[] = "Creation of buffer failed, message nr %zu\n";
inline constexpr const char damaged[] =
    "Folder %s is damaged at message nr %zu, folder is left unchanged\n";
// The line after damaged: what saves the messages.
inline constexpr const char how_to_repair[] = "Run chronfold-repair %s to save its messages\n";
// In the place of damaged where not one message of the file can be read:
// another program's file, given by mistake, which the repair cannot help.
inline constexpr const char no_folder[] =
    "%s does not look like a YARN folder file: not one message of it can be read, folder is left "
    "unchanged\n";
inline constexpr const char read_failed[] = "Reading of folder %s failed: %s\n";
// Its reason where the folder's file ended before its size.
inline constexpr const char cut_short_while_read[] = "the file was cut short while it was read";
// The line after buffer_failed where the folder is larger than the program
// can hold at all, whatever memory is free: a 32-bit program's sizes end at
// 4 GiB.
inline constexpr const char too_large[] =
    "Folder %s is %llu bytes, too large for a 32-bit program; sort it with the 64-bit chronfold, "
    "folder is left unchanged\n";
// The lines after buffer_failed that say what the memory was short for.
inline constexpr const char unmapped_too_large[] =
    "Folder %s cannot be mapped, and a copy of it does not fit the memory at hand, folder is left "
    "unchanged\n";
inline constexpr const char in_memory_too_large[] =
    "Folder %s is on a file system kept in memory, where its sorted copy needs as much memory "
    "again, folder is left unchanged\n";
// Another run, of chronfold or chronfold-repair, holds the folder.
inline constexpr const char in_use[] =
    "Folder %s is being sorted or repaired by another run, folder is left unchanged\n";
inline constexpr const char all_read[] = "Alle messages read\n";
inline constexpr const char backup_exists[] =
    "Backup %s exists already, folder %s is left unchanged\n";
inline constexpr const char sorted[] = "Messages sortedon date\n";
inline constexpr const char write_failed[] =
    "Writing of folder %s failed: %s, folder is left unchanged\n";
inline constexpr const char write_failed_moved[] =
    "Writing of folder %s failed: %s, the former folder is now %s\n";
inline constexpr const char interrupted[] =
    "Sorting of folder %s was interrupted, folder is left unchanged\n";
inline constexpr const char new_file_left[] =
    "The unfinished file %s is left in the folder's directory\n";
// A new file of an earlier run that this one cannot tell to be abandoned.
inline constexpr const char earlier_file_left[] =
    "The file %s is left from an earlier run; it can be removed once no other run is under way\n";
inline constexpr const char backup_left[] =
    "The backup %s is left; the folder itself is unchanged\n";
inline constexpr const char write_failed_swapped[] =
    "Writing of folder %s failed: %s; the sorted folder is in its place, the former folder is "
    "now %s\n";
inline constexpr const char changed[] =
    "Folder %s was changed while sorting, folder is left unchanged\n";
// A change once the new file had the folder's name: it was written to
// there, as the former folder was, or another program took the backup name.
// Neither file is put back over the other, and the former folder is named.
inline constexpr const char changed_kept[] =
    "Folder %s was changed meanwhile; the new folder is in its place, and the former folder is "
    "now %s\n";
// A change where another program put its own file at the backup name once
// the new folder had taken the folder's name.
inline constexpr const char backup_replaced[] =
    "Folder %s holds the new folder, but another program put its own file at %s meanwhile; "
    "the former folder is not kept\n";
// A change where another program made its own file at the folder's name in
// the moment that name was free: that file keeps it, and the former folder
// is named, since the backup name is then its only name.
inline constexpr const char changed_taken[] =
    "Folder %s was changed meanwhile; another program's file is in its place, and the former "
    "folder is now %s\n";
// Another program's file that the run found where it looked to clean up.
inline constexpr const char file_left[] = "The file %s is left in the folder's directory\n";
inline constexpr const char written[] =
    "Messages written to folder %s\nold prvious folder is renamed to %s\n";

// chronfold-repair's own texts.
namespace repair {

inline constexpr const char usage[] =
    "Call: chronfold-repair <folder>\n"
    "\nSaves the messages of a damaged YARN folder, in their order; the bytes of no message go\n"
    "to <folder>.damaged, and the former folder is kept as <folder>.old.\n";
inline constexpr const char version[] = "chronfold-repair %s\n";
inline constexpr const char not_damaged[] = "Folder %s is not damaged, nothing to repair\n";
inline constexpr const char stretch[] =
    "Bytes %zu to %zu (%zu bytes) of folder %s could not be read as messages\n";
inline constexpr const char mended_next[] =
    "The message at byte %zu is kept with its %zu bytes up to the next message; its length field "
    "said %d\n";
inline constexpr const char mended_end[] =
    "The message at byte %zu is kept with its %zu bytes up to the end of the folder; its length "
    "field said %d\n";
inline constexpr const char no_messages[] =
    "No message of folder %s could be read, folder is left unchanged\n";
inline constexpr const char damaged_exists[] = "%s exists already, folder %s is left unchanged\n";
inline constexpr const char no_memory[] =
    "Repairing of folder %s failed: %s, folder is left unchanged\n";
inline constexpr const char changed[] =
    "Folder %s was changed while repairing, folder is left unchanged\n";
inline constexpr const char interrupted[] =
    "Repairing of folder %s was interrupted, folder is left unchanged\n";
// The repair's last lines: what it did, and the next step, as the backup
// name is taken now and chronfold sorts the repaired folder only once it
// is free.
inline constexpr const char repaired[] =
    "Folder %s repaired: %zu messages kept, %zu bytes set aside in %s; the former folder is now "
    "%s\n"
    "To sort the repaired folder, first move %s away (keep it until the repaired folder is read "
    "and checked), then run chronfold %s\n";
inline constexpr const char repaired_whole[] =
    "Folder %s repaired: %zu messages kept, no bytes set aside; the former folder is now %s\n"
    "To sort the repaired folder, first move %s away (keep it until the repaired folder is read "
    "and checked), then run chronfold %s\n";
// After the folder was repaired, where the bytes set aside could not be
// written: they are all in the former folder too.
inline constexpr const char set_aside_failed[] =
    "Folder %s repaired: %zu messages kept; writing of %s failed: %s; the %zu bytes set aside "
    "are in the former folder %s\n"
    "To sort the repaired folder, first move %s away (keep it until the repaired folder is read "
    "and checked), then run chronfold %s\n";

}  // namespace repair

}  // namespace chronfold::texts
