// The console reports that chronfold and chronfold-repair share: how a line
// is written, and the reports of a folder that cannot be loaded and of a
// save that failed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "driver/progress.h"
#include "folder/folder.h"
#include "platform/console.h"
#include "replace/transaction.h"

namespace chronfold {

// `format` with its two %s filled in.
std::string format_text(const char* format, const char* first, const char* second);

// `text` with its control characters escaped as C does (\033, \r, and
// the C1 controls of UTF-8 as \302\233), where standard output is a
// terminal: a folder's name is shown, and never moves the cursor, clears a
// line or makes a failed run look like a success. Elsewhere, and where
// there is nothing to escape, `text` itself; `kept` holds an escaped text.
const char* shown(const char* text, std::string& kept);
inline const char* shown(char* text, std::string& kept) {
    return shown(static_cast<const char*>(text), kept);
}
template <typename value>
value shown(value number, std::string&) {
    return number;
}

// The report of `format` and `args` as they are.
template <typename... values>
void say_formatted(const char* format, values... args) {
    char line[512];
    const int size = std::snprintf(line, sizeof line, format, args...);
    if (size < 0) return;
    const auto held = progress_held_for_report();
    if (static_cast<std::size_t>(size) < sizeof line) {
        platform::write_text(platform::standard_output(), {line, static_cast<std::size_t>(size)});
        return;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    platform::write_text(platform::standard_output(), text);
}

// Every report is written at once: the user sees each phase end, also
// through a pipe. A report that cannot be written (no reader left) is
// dropped; the run's status still tells. The names in it are shown as
// `shown` gives them.
template <std::size_t... at, typename... values>
void say_shown(const char* format, std::index_sequence<at...>, values... args) {
    std::string kept[sizeof...(args) + 1];
    say_formatted(format, shown(args, kept[at])...);
}
template <typename... values>
void say(const char* format, values... args) {
    say_shown(format, std::index_sequence_for<values...>{}, args...);
}

void say(const char* text);

// Prints the report of a failed load; false when there is none.
bool report_load_failure(const load_result& result, const char* path);

// Prints the report of a failed save and what it left behind; `changed` is
// the line for a folder that another program changed meanwhile.
void report_save_failure(const save_result& saved, const char* path, const char* backup,
                         const char* changed);

// Names the files of an earlier run that the beginning of a replace found
// and could not tell to be abandoned.
void report_earlier_files(const replace_transaction& transaction);

// Names the other programs' files that a save found on its way and left
// where they are, after its report.
void report_files_left(const save_result& saved);

}  // namespace chronfold
