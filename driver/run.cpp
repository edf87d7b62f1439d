// The run sequence and its console reports.
#include "driver/run.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dates/dates.h"
#include "driver/console_texts.h"
#include "driver/response_files.h"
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

std::string format_text(const char* format, const char* first, const char* second) {
    const int size = std::snprintf(nullptr, 0, format, first, second);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, first, second);
    return text;
}

// Every report is written at once: the user sees each phase end, also
// through a pipe. A report that cannot be written (no reader left) is
// dropped; the run's status still tells.
template <typename... values>
void say(const char* format, values... args) {
    char line[512];
    const int size = std::snprintf(line, sizeof line, format, args...);
    if (size < 0) return;
    if (static_cast<std::size_t>(size) < sizeof line) {
        platform::write_text(platform::standard_output(), {line, static_cast<std::size_t>(size)});
        return;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    platform::write_text(platform::standard_output(), text);
}

void say(const char* text) { platform::write_text(platform::standard_output(), text); }

void report_new_file_left(const std::string& left) {
    if (!left.empty()) say(texts::new_file_left, left.c_str());
}

// Prints the report of a failed load; false when there is none.
bool report_load_failure(const load_result& result, const char* path) {
    switch (result.status) {
        case load_status::loaded:
            return false;
        case load_status::open_failed:
            say(texts::folder_missing, path);
            if (result.error != 0) {
                say(texts::cannot_open, path, platform::error_text(result.error).c_str());
            } else if (result.kind != platform::node_kind::regular) {
                say(texts::not_a_folder_file, path, texts::kind_text(result.kind));
            }
            break;
        case load_status::grow_failed:
            say(texts::grow_failed, result.message_number);
            break;
        case load_status::buffer_failed:
            say(texts::buffer_failed, result.message_number);
            break;
        case load_status::damaged:
            say(texts::damaged, path, result.message_number);
            break;
        case load_status::read_failed:
            say(texts::read_failed, path, platform::error_text(result.error).c_str());
            break;
    }
    return true;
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
    report_lost_bytes_as(
        format_text(texts::read_failed, path, "the file was cut short while it was read"));
    message_list list;
    if (report_load_failure(open_folder(path, list), path)) return 1;

    // The new file is made, and its room reserved on another thread, while
    // the records are cut and sorted; a taken backup name makes it pointless.
    const std::string backup = backup_name(arguments[0]);
    const bool backup_taken = chronfold::backup_taken(list, backup.c_str());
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
    switch (saved.status) {
        case save_status::saved:
            say(texts::written, path, backup.c_str());
            return 0;
        case save_status::backup_exists:
            say(texts::backup_exists, backup.c_str(), path);
            break;
        case save_status::changed:
            say(texts::changed, path);
            break;
        case save_status::write_failed:
            if (!saved.former_at.empty()) {
                say(texts::write_failed_swapped, path, platform::describe(saved.error).c_str(),
                    saved.former_at.c_str());
            } else if (saved.folder_moved) {
                say(texts::write_failed_moved, path, platform::describe(saved.error).c_str(),
                    backup.c_str());
            } else {
                say(texts::write_failed, path, platform::describe(saved.error).c_str());
            }
            break;
    }
    // What the failure left behind, where the cleanup failed too.
    if (saved.backup_left) say(texts::backup_left, backup.c_str());
    report_new_file_left(saved.new_file_left);
    return 1;
}

}  // namespace chronfold
