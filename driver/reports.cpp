// The console reports that chronfold and chronfold-repair share.
#include "driver/reports.h"

#include "driver/console_texts.h"
#include "platform/error.h"
#include "platform/traces.h"

namespace chronfold {

std::string format_text(const char* format, const char* first, const char* second) {
    const int size = std::snprintf(nullptr, 0, format, first, second);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, first, second);
    return text;
}

void say(const char* text) { platform::write_text(platform::standard_output(), text); }

bool report_load_failure(const load_result& result, const char* path) {
    switch (result.status) {
        case load_status::loaded:
            return false;
        case load_status::open_failed:
            say(texts::folder_missing, path);
            if (result.error != 0) {
                say(texts::cannot_open, path, platform::error_text(result.error).c_str());
            } else if (result.kind != platform::node_kind::regular) {
                say(texts::not_a_folder_file, path, platform::node_kind_text(result.kind));
            }
            break;
        case load_status::grow_failed:
            say(texts::grow_failed, result.message_number);
            break;
        case load_status::buffer_failed:
            say(texts::buffer_failed, result.message_number);
            break;
        case load_status::damaged:
            if (result.no_message) {
                say(texts::no_folder, path);
                break;
            }
            say(texts::damaged, path, result.message_number);
            say(texts::how_to_repair, path);
            break;
        case load_status::read_failed:
            say(texts::read_failed, path, platform::error_text(result.error).c_str());
            break;
        case load_status::cut_short:
            say(texts::read_failed, path, texts::cut_short_while_read);
            break;
        case load_status::too_large:
            say(texts::buffer_failed, result.message_number);
            say(texts::too_large, path, static_cast<unsigned long long>(result.file_size));
            break;
    }
    return true;
}

void report_save_failure(const save_result& saved, const char* path, const char* backup,
                         const char* changed) {
    switch (saved.status) {
        case save_status::saved:
            return;
        case save_status::backup_exists:
            say(texts::backup_exists, backup, path);
            break;
        case save_status::changed:
            if (saved.backup_replaced) {
                say(texts::backup_replaced, path, backup);
            } else if (!saved.taken_former_at.empty()) {
                say(texts::changed_taken, path, saved.taken_former_at.c_str());
            } else if (!saved.changed_former_at.empty()) {
                say(texts::changed_kept, path, saved.changed_former_at.c_str());
            } else {
                say(changed, path);
            }
            break;
        case save_status::write_failed:
            if (!saved.former_at.empty()) {
                say(texts::write_failed_swapped, path, platform::describe(saved.error).c_str(),
                    saved.former_at.c_str());
            } else if (saved.folder_moved) {
                say(texts::write_failed_moved, path, platform::describe(saved.error).c_str(),
                    backup);
            } else {
                say(texts::write_failed, path, platform::describe(saved.error).c_str());
            }
            break;
    }
    // What the failure left behind, where the cleanup failed too.
    if (saved.backup_left) say(texts::backup_left, backup);
    if (!saved.new_file_left.empty()) say(texts::new_file_left, saved.new_file_left.c_str());
    report_files_left(saved);
}

backup_state clear_traces_and_look_at_backup(message_list& list, const std::string& backup) {
    // First the lock: the traces of a run under way are its own.
    if (!platform::lock_folder_for_this_run(list.place)) return backup_state::in_use;
    for (const std::string& left :
         platform::clear_traces(list.place, platform::name_in_directory(backup), list.source)) {
        say(texts::earlier_file_left, left.c_str());
    }
    return backup_taken(list, backup.c_str()) ? backup_state::taken : backup_state::free;
}

void report_files_left(const save_result& saved) {
    for (const std::string& left : saved.left) say(texts::file_left, left.c_str());
}

}  // namespace chronfold
