// chronfold-list: shows what a folder file holds, one line per message:
//
//   number <TAB> length <TAB> Date value <TAB> date key as ISO 8601 UTC
//
// The Date value is shown with its white space folded to single spaces ("-"
// when the message has no Date line); the key is the one chronfold orders by,
// or "no date", followed by " (from Received)" where no Date line gave it.
// A damaged folder is listed up to the damage, and a line on standard error
// says where it is: the message number and the byte offset where the chain
// of records first goes wrong, as chronfold-repair finds it; a second line
// names the repair. So is a folder that chronfold reads whole but for a run
// of empty records (zeros lined up with records) or stray bytes at its end,
// which the repair sets aside. A file in which not one message can be read
// is said not to look like a folder file.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dates/dates.h"
#include "driver/response_files.h"
#include "folder/folder.h"
#include "folder/repair.h"
#include "large/large.h"
#include "platform/entry.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

using namespace chronfold;

std::string folded(std::string_view value) {
    std::string out;
    bool blank = true;  // drops leading white space
    for (char c : value) {
        const bool is_blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (is_blank) {
            if (!blank) out += ' ';
        } else {
            out += c;
        }
        blank = is_blank;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string iso_time(std::int64_t key) {
    if (key == lowest_date_key) return "no date";
    const calendar_time t = calendar_time_of(key);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

constexpr const char usage[] =
    "Call: chronfold-list <folder>\n"
    "\nShows each message of a YARN folder: number, length, Date value and date key.\n"
    "Written by the chronfold authors.\n";

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

// Not one message of the file can be read: another program's file.
constexpr const char no_folder[] =
    "chronfold-list: %s does not look like a YARN folder file: not one message of it can be read\n";

// Prints why the folder could not be listed, on standard error.
void report_failure(const load_result& result, const char* path) {
    switch (result.status) {
        case load_status::loaded:
            break;
        case load_status::open_failed:
            if (result.error != 0) {
                std::fprintf(stderr, "chronfold-list: cannot open %s: %s\n", path,
                             platform::error_text(result.error).c_str());
            } else if (result.kind != platform::node_kind::regular) {
                std::fprintf(stderr, "chronfold-list: %s is %s, not a folder file\n", path,
                             platform::node_kind_text(result.kind));
            } else {
                std::fprintf(stderr, "chronfold-list: cannot open %s: no such file\n", path);
            }
            break;
        case load_status::damaged:
            if (result.no_message) {
                std::fprintf(stderr, no_folder, path);
                break;
            }
            // Where to look with a byte editor: where the chain of records
            // first goes wrong.
            std::fprintf(stderr,
                         "chronfold-list: %s is damaged at message nr %zu, byte offset %zu\n", path,
                         result.message_number, result.offset);
            std::fprintf(stderr, "chronfold-list: run chronfold-repair %s to save its messages\n",
                         path);
            break;
        case load_status::read_failed:
            std::fprintf(stderr, "chronfold-list: cannot read %s: %s\n", path,
                         platform::error_text(result.error).c_str());
            break;
        case load_status::cut_short:
            std::fprintf(stderr, "chronfold-list: cannot read %s: %s\n", path,
                         "the file was cut short while it was read");
            break;
        case load_status::too_large:
            std::fprintf(stderr,
                         "chronfold-list: %s is %llu bytes, too large for a 32-bit program\n", path,
                         static_cast<unsigned long long>(result.file_size));
            break;
        case load_status::grow_failed:
        case load_status::buffer_failed:
            std::fprintf(stderr, "chronfold-list: out of memory\n");
            break;
    }
}

}  // namespace

int program_main(const std::vector<std::string>& given) {
    const std::vector<std::string> words = expand_response_files(given);
    if (words.size() != 1) {
        std::fputs(usage, stderr);
        return 1;
    }
    if (words[0] == "--help" || words[0] == "-h" || (on_windows && words[0] == "/?")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (words[0] == "--version") {
        std::printf("chronfold-list %s\n", CHRONFOLD_VERSION);
        return 0;
    }
    const char* path = words[0].c_str();
    message_list list;
    list.large = &large_folder;
    load_result result = load_folder(path, find_date_header, list);
    // chronfold reads such a folder whole, and sorts its empty records as
    // messages: the repair's view, which sets them aside, is told here.
    damage_place place;
    if (result.status == load_status::loaded &&
        find_damage(list.bytes.get(), list.byte_count, place) && place.damaged) {
        result = {load_status::damaged, place.message_number, 0, platform::node_kind::regular,
                  place.offset};
        result.no_message = !place.messages_found;
    }
    // The messages before the damage, not the records cut after it.
    const std::size_t listed = result.status == load_status::damaged
                                   ? std::min(list.messages.size(), result.message_number - 1)
                                   : list.messages.size();
    for (std::size_t i = 0; i < listed; ++i) {
        const folder_message& m = list.messages[i];
        const auto value = find_header_value(message_text(m), "date:");
        const bool from_received = m.date_key != lowest_date_key && !(value && parse_date(*value));
        std::printf("%zu\t%" PRId32 "\t%s\t%s%s\n", i + 1, m.length,
                    value ? folded(*value).c_str() : "-", iso_time(m.date_key).c_str(),
                    from_received ? " (from Received)" : "");
    }
    report_failure(result, path);
    return result.status == load_status::loaded ? 0 : 1;
}
