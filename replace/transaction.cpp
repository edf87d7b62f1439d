// The replace transaction: its steps in their one order.
#include "replace/transaction.h"

#include <string>
#include <string_view>

#include "platform/interruptions.h"
#include "platform/replace.h"
#include "platform/traces.h"

namespace chronfold {

std::string backup_name(std::string_view folder_path) {
    std::string name(folder_path);
    name += ".old";
    return name;
}

// The path that abandon_replace returns is lost here, so a caller that wants to name a file that
// could not be removed abandons before the scope ends.
replace_transaction::~replace_transaction() {
    if (open) abandon_replace(*this);
}

begin_status begin_replace(replace_transaction& transaction, message_list& list,
                           std::string_view interrupted) {
    // Only a pointer is kept: make_side_file and both commits read the list through it, so the
    // list must outlive them.
    transaction.list = &list;
    transaction.backup = backup_name(list.place.directory_path + list.place.name);
    // First the lock: the traces of a run under way are its own.
    if (!platform::lock_folder_for_this_run(list.place)) return begin_status::in_use;
    // This comes before the look at the backup name because, on Windows, it deletes a backup that
    // is only a second name of the folder itself; looked at first, that leftover would end the run
    // as backup_taken.
    transaction.earlier_files = platform::clear_traces(
        list.place, platform::name_in_directory(transaction.backup), list.source);
    if (backup_taken(list, transaction.backup.c_str())) return begin_status::backup_taken;
    report_interruption_as(interrupted);
    prepare_save(list, transaction.target);
    // Set even where making the new file failed; commit_written then finds the failure in
    // target.error. The early returns above leave it false, so the destructor has nothing to
    // abandon.
    transaction.open = true;
    return begin_status::begun;
}

platform::system_error make_side_file(replace_transaction& transaction, platform::new_file& side) {
    message_list& list = *transaction.list;
    platform::system_error error = platform::create_file_beside(list.place, side);
    if (!error) error = platform::take_ownership_of(side, list.place, list.source);
    const platform::new_file& own = transaction.target.file;
    // Names the transaction's own file as the unfinished one again, also after an error, or none
    // where no new file was made.
    platform::set_unfinished_file(own.name.empty() ? nullptr : &own);
    return error;
}

save_result commit_sorted(replace_transaction& transaction) {
    // Cleared before the save, so that whatever its result, the destructor does not abandon the
    // same target again.
    transaction.open = false;
    return save_folder(transaction.target, *transaction.list, transaction.backup.c_str());
}

save_result commit_written(replace_transaction& transaction, platform::system_error written) {
    transaction.open = false;
    // The caller's error comes first; without one, a failure already noted in the target still
    // keeps finish_save from running.
    if (!written) written = transaction.target.error;
    if (written) return given_up(transaction.target, save_status::write_failed, written);
    return finish_save(transaction.target, *transaction.list, transaction.backup.c_str());
}

std::string abandon_replace(replace_transaction& transaction) {
    if (!transaction.open) return {};
    transaction.open = false;
    return abandon_save(transaction.target);
}

}  // namespace chronfold
