// The run sequence and its console reports.
#include "driver/run.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dates/dates.h"
#include "driver/console_texts.h"
#include "driver/reports.h"
#include "driver/response_files.h"
#include "large/large.h"
#include "platform/console.h"
#include "platform/error.h"
#include "sort/sort.h"

namespace chronfold {

std::string backup_name(std::string_view folder_path) {
    std::string name(folder_path);
    name += ".old";
    return name;
}

namespace {

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

void report_new_file_left(const std::string& left) {
    if (!left.empty()) say(texts::new_file_left, left.c_str());
}

}  // namespace

int run(const std::vector<std::string>& words) {
    const std::vector<std::string> arguments = expand_response_files(words);
    if (arguments.size() != 1) {
        say(texts::usage);
        return 1;
    }
    // Asked for, the usage text is no failure. A folder of such a name is
    // still reached as ./--help.
    if (arguments[0] == "--help" || arguments[0] == "-h" || (on_windows && arguments[0] == "/?")) {
        say(texts::usage);
        return 0;
    }
    if (arguments[0] == "--version") {
        say(texts::version, CHRONFOLD_VERSION);
        return 0;
    }
    const char* path = arguments[0].c_str();

    // Ctrl-C and its kin end the run with the folder as it was, until the
    // new file is about to take its place.
    report_interruption_as(format_text(texts::interrupted, path, ""));
    // The folder's pages are mapped; another program may cut the file short
    // under us (the reader takes no lock either).
    report_lost_bytes_as(format_text(texts::read_failed, path, texts::cut_short_while_read));
    message_list list;
    list.large = &large_folder;
    if (report_load_failure(open_folder(path, list), path)) return 1;

    // The new file is made, and its room reserved on another thread, while
    // the records are cut and sorted; a taken backup name makes it pointless.
    // The backup goes beside the file sorted: where the folder's path is a
    // symbolic link, beside the file that it names.
    const std::string backup = backup_name(list.place.directory_path + list.place.name);
    const backup_state backup_at = clear_traces_and_look_at_backup(list, backup);
    if (backup_at == backup_state::in_use) {
        say(texts::in_use, path);
        return 1;
    }
    const bool backup_taken = backup_at == backup_state::taken;
    save_target target;
    if (!backup_taken) prepare_save(list, target);
    if (report_load_failure(read_records(list, find_date_header), path)) {
        report_new_file_left(abandon_save(target));
        return 1;
    }
    say(texts::all_read);
    if (backup_taken) {
        say(texts::backup_exists, backup.c_str(), path);
        return 1;
    }

    sort_by_date(list.messages, memory_at_hand());
    say(texts::sorted);

    report_lost_bytes_as(
        format_text(texts::write_failed, path, "the file was cut short by another program"));
    const save_result saved = save_folder(target, list, backup.c_str());
    if (saved.status == save_status::saved) {
        say(texts::written, path, backup.c_str());
        report_files_left(saved);
        return 0;
    }
    report_save_failure(saved, path, backup.c_str(), texts::changed);
    return 1;
}

}  // namespace chronfold
