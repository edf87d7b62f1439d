// The console reports that chronfold and chronfold-repair share.
#include "driver/reports.h"

#include <new>
#include <string>

#include "driver/console_texts.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/traces.h"

namespace chronfold {

// Puts the outcome of a load or a save into words on standard output. The `say` template in the
// header passes each argument through `shown`, which gives back either the caller's own pointer or
// one into `kept`, so that string has to outlive the result. The two failure reports switch on the
// status and let the result's other fields choose the most precise line. `report_load_failure`
// returns true for each status but `loaded`, so that a caller can test it and stop, while
// `report_save_failure` returns nothing and ends with the files left behind.
const char* shown(const char* text, std::string& kept) {
    static const bool terminal = platform::is_terminal(platform::standard_output());
    if (!terminal || text == nullptr) return text;
    // Reading at[1] stays inside the text: at[0] is 0xc2 there, so the next byte is at worst the
    // closing zero. The pair c2 9b is a control, c2 a9 is a printable sign.
    auto control = [](const unsigned char* at) {
        return at[0] < 0x20 || at[0] == 0x7f || (at[0] == 0xc2 && at[1] >= 0x80 && at[1] <= 0x9f);
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    bool plain = true;
    for (const unsigned char* at = bytes; *at != 0 && plain; ++at) plain = !control(at);
    if (plain) return text;
    auto escape = [&kept](unsigned char c) {
        static constexpr char named[] = "abtnvfr";
        kept += '\\';
        // The codes 7 to 13 lie in the order of the letters in `named`: '\r' is 13, and 13 - 7 = 6
        // picks 'r'.
        if (c >= '\a' && c <= '\r') {
            kept += named[c - '\a'];
            return;
        }
        // Three octal digits each time, so that a digit following in the name cannot be read as
        // part of the escape: 0x1b gives 0, 3, 3.
        kept += static_cast<char>('0' + (c >> 6));
        kept += static_cast<char>('0' + ((c >> 3) & 7));
        kept += static_cast<char>('0' + (c & 7));
    };
    try {
        kept.clear();
        for (const unsigned char* at = bytes; *at != 0; ++at) {
            if (!control(at)) {
                kept += static_cast<char>(*at);
                continue;
            }
            escape(at[0]);
            // A 0xc2 gets here only as the first half of a C1 pair. Its second byte must be
            // consumed now; on its own it would not count as a control and would go out raw.
            if (at[0] == 0xc2) escape(*++at);
        }
    } catch (const std::bad_alloc&) {
        // Without memory for the escaped text the name is given up; the raw bytes must not reach
        // the terminal.
        return "?";
    }
    return kept.c_str();
}

std::string format_text(const char* format, const char* first, const char* second) {
    std::string kept_first;
    std::string kept_second;
    first = shown(first, kept_first);
    second = shown(second, kept_second);
    // The first pass only measures. A negative result, a failed conversion, becomes an empty text.
    const int size = std::snprintf(nullptr, 0, format, first, second);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, first, second);
    return text;
}

void say(const char* text) {
    // Named, so that it lasts until the write is done; an unnamed temporary would end before it.
    const auto held = progress_held_for_report();
    platform::write_text(platform::standard_output(), text);
}

namespace {

// A folder that is not there may be one whose run was stopped in the moment
// that its name was free: its messages are at the backup name, and the
// sorted file beside it. Both are named, never touched.
void report_stopped_replace(const char* path) {
    std::string backup;
    try {
        backup = backup_name(path);
    } catch (const std::bad_alloc&) {
        return;
    }
    platform::file_identity found;
    if (platform::identity_of_path(backup.c_str(), found) != 0) return;
    say(texts::former_at_backup, backup.c_str(), path);
    for (const std::string& left : platform::new_files_beside(path)) {
        say(texts::earlier_file_left, left.c_str());
    }
}

}  // namespace

bool report_load_failure(const load_result& result, const char* path) {
    switch (result.status) {
        case load_status::loaded:
            return false;
        case load_status::open_failed:
            // Printed for every failed open, also for a directory or a socket; the branches below
            // add the reason.
            say(texts::folder_missing, path);
            if (result.error != 0) {
                say(texts::cannot_open, path, platform::error_text(result.error).c_str());
            } else if (result.kind != platform::node_kind::regular) {
                say(texts::not_a_folder_file, path, platform::node_kind_text(result.kind));
            } else {
                report_stopped_replace(path);
            }
            break;
        case load_status::grow_failed:
            say(texts::grow_failed, result.message_number);
            break;
        case load_status::buffer_failed:
            say(texts::buffer_failed, result.message_number);
            if (result.short_of == load_result::short_for::copy_of_unmapped) {
                say(texts::unmapped_too_large, path);
            } else if (result.short_of == load_result::short_for::copy_in_memory) {
                say(texts::in_memory_too_large, path);
            }
            break;
        case load_status::damaged:
            if (result.no_message) {
                // No advice to repair here, since not one message could be read.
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
            // Leaves before the lists below, so after a success the caller has to call
            // `report_files_left` itself, as `run` does.
            return;
        case save_status::backup_exists:
            say(texts::backup_exists, backup, path);
            break;
        case save_status::changed:
            // The order decides: a replaced backup comes before a former folder's new place, and
            // the caller's `changed` line is used only when no such place is known.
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

void report_earlier_files(const replace_transaction& transaction) {
    for (const std::string& left : transaction.earlier_files) {
        say(texts::earlier_file_left, left.c_str());
    }
}

void report_files_left(const save_result& saved) {
    for (const std::string& left : saved.left) say(texts::file_left, left.c_str());
}

}  // namespace chronfold
