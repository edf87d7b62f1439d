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
    const std::string interrupted = progress_erasure() + format_text(texts::interrupted, path, "");
    report_interruption_as(interrupted);
    // The folder's pages are mapped; another program may cut the file short
    // under us (the reader takes no lock either).
    report_lost_bytes_as(format_text(texts::read_failed, path, texts::cut_short_while_read));
    message_list list;
    list.large = &large_folder;
    if (report_load_failure(open_folder(path, list), path)) return 1;
    progress_line progress;
    start_progress(progress, "chronfold", static_cast<std::int64_t>(list.byte_count));

    // The new file is made, and its room reserved on another thread, while
    // the records are cut and sorted; a taken backup name makes it pointless.
    replace_transaction replace;
    const begin_status begun = begin_replace(replace, list, interrupted);
    if (begun == begin_status::in_use) {
        say(texts::in_use, path);
        return 1;
    }
    report_earlier_files(replace);
    const char* backup = replace.backup.c_str();
    if (report_load_failure(read_records(list, find_date_header), path)) {
        report_new_file_left(abandon_replace(replace));
        return 1;
    }
    say(texts::all_read);
    if (begun == begin_status::backup_taken) {
        say(texts::backup_exists, backup, path);
        return 1;
    }

    set_phase(progress, run_phase::sorting);
    sort_by_date(list.messages, memory_at_hand());
    say(texts::sorted);
    set_phase(progress, run_phase::writing);

    report_lost_bytes_as(
        format_text(texts::write_failed, path, "the file was cut short by another program"));
    const save_result saved = commit_sorted(replace);
    if (saved.status == save_status::saved) {
        say(texts::written, path, backup);
        report_files_left(saved);
        return 0;
    }
    report_save_failure(saved, path, backup, texts::changed);
    return 1;
}

}  // namespace chronfold
