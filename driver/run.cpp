// The run sequence and its console reports.
#include "driver/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dates/dates.h"
#include "driver/console_texts.h"
#include "driver/response_files.h"

namespace chronfold {

std::string backup_name(std::string_view folder_path) {
    std::string name(folder_path);
    name += ".old";
    return name;
}

int compare_date_keys(const folder_message& a, const folder_message& b) {
    if (a.date_key < b.date_key) return -1;
    return a.date_key > b.date_key ? 1 : 0;
}

void sort_by_date(std::vector<folder_message>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const folder_message& a, const folder_message& b) {
                         return compare_date_keys(a, b) < 0;
                     });
}

namespace {

// Anything of that name, a dangling symbolic link or a directory included.
bool name_taken(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// Prints the report of a failed load; false when there is none.
bool report_load_failure(const load_result& result, const char* path) {
    switch (result.status) {
        case load_status::loaded:
            return false;
        case load_status::open_failed:
            std::printf(texts::folder_missing, path);
            break;
        case load_status::grow_failed:
            std::printf(texts::grow_failed, result.message_number);
            break;
        case load_status::buffer_failed:
            std::printf(texts::buffer_failed, result.message_number);
            break;
        case load_status::damaged:
            std::printf(texts::damaged, path, result.message_number);
            break;
        case load_status::read_failed:
            std::printf(texts::read_failed, path, std::strerror(result.error));
            break;
    }
    return true;
}

}  // namespace

int run(const std::vector<std::string>& words) {
    const std::vector<std::string> arguments = expand_response_files(words);
    if (arguments.size() != 1) {
        std::fputs(texts::usage, stdout);
        return 1;
    }
    const char* path = arguments[0].c_str();

    message_list list;
    if (report_load_failure(load_folder(path, find_date_header, list), path)) return 1;
    std::fputs(texts::all_read, stdout);

    const std::string backup = backup_name(arguments[0]);
    if (name_taken(backup.c_str())) {
        std::printf(texts::backup_exists, backup.c_str(), path);
        return 1;
    }

    sort_by_date(list.messages);
    std::fputs(texts::sorted, stdout);

    const save_result saved = save_folder(path, list, backup.c_str());
    switch (saved.status) {
        case save_status::saved:
            std::printf(texts::written, path, backup.c_str());
            return 0;
        case save_status::backup_exists:
            std::printf(texts::backup_exists, backup.c_str(), path);
            break;
        case save_status::changed:
            std::printf(texts::changed, path);
            break;
        case save_status::write_failed:
            std::printf(texts::write_failed, path, std::strerror(saved.error));
            break;
    }
    return 1;
}

}  // namespace chronfold
