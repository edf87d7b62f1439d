// The run sequence and its console reports.
#include "driver/run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "dates/dates.h"
#include "driver/console_texts.h"
#include "driver/response_files.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/memory.h"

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

namespace {

bool earlier(const folder_message& a, const folder_message& b) {
    return compare_date_keys(a, b) < 0;
}

// Without memory for a second array: an in-place sort that gives the stable
// order all the same, since the texts lie in the folder's bytes in file
// order, and std::sort takes no memory of its own (std::stable_sort does).
void sort_in_place(std::vector<folder_message>& messages) {
    std::sort(messages.begin(), messages.end(),
              [](const folder_message& a, const folder_message& b) {
                  const int order = compare_date_keys(a, b);
                  return order != 0 ? order < 0 : std::less<const char*>()(a.text, b.text);
              });
}

void radix_sort_by_date(std::vector<folder_message>& messages, std::uint64_t room) {
    // A stable radix sort of the records gives the order of compare_date_keys,
    // equal keys in file order, several times faster than a comparison sort.
    // It sorts by each key's distance from the smallest one, so that the
    // digits all keys share cost no pass; messages without a date, which
    // carry the lowest key, count as distance 0 and lead.
    const std::size_t n = messages.size();
    if (n < 2) return;
    // Digits of 16 bits take two passes over a folder's decades, but their
    // 65,536 counters cost more than a small folder's records: below that
    // many records, four passes of 8-bit digits are cheaper.
    const int digit_bits = n < 65536 ? 8 : 16;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const folder_message& m : messages) {
        if (m.date_key == lowest_date_key) continue;
        smallest = std::min(smallest, m.date_key);
        largest = std::max(largest, m.date_key);
    }
    if (smallest > largest) return;  // no message has a date
    // Unsigned arithmetic: the distance of any two keys fits.
    const auto base = static_cast<std::uint64_t>(smallest) - 1;
    auto distance = [base](const folder_message& m) {
        return m.date_key == lowest_date_key ? 0 : static_cast<std::uint64_t>(m.date_key) - base;
    };
    const std::uint64_t range = static_cast<std::uint64_t>(largest) - base;
    int digits = 0;
    while (digits * digit_bits < 64 && (range >> (digits * digit_bits)) != 0) ++digits;
    const std::size_t bytes = n * sizeof(folder_message);
    const std::size_t count_bytes =
        buckets * static_cast<std::size_t>(digits) * sizeof(std::size_t);
    // In a memory cgroup a mapping is granted and its pages are not: the
    // process would be killed as it touches them.
    if (bytes + count_bytes > room) {
        sort_in_place(messages);
        return;
    }
    const std::unique_ptr<void, platform::scratch_release> scratch(
        platform::allocate_scratch(bytes), platform::scratch_release{bytes});
    std::vector<std::size_t> count;
    try {
        count.assign(buckets * static_cast<std::size_t>(digits), 0);
    } catch (const std::bad_alloc&) {
    }
    if (scratch == nullptr || count.empty()) {
        sort_in_place(messages);
        return;
    }
    // The counts of every digit in one pass over the records.
    for (const folder_message& m : messages) {
        const std::uint64_t d = distance(m);
        for (int i = 0; i < digits; ++i) {
            ++count[static_cast<std::size_t>(i) * buckets +
                    (d >> (i * digit_bits) & (buckets - 1))];
        }
    }
    folder_message* from = messages.data();
    auto* to = static_cast<folder_message*>(scratch.get());
    for (int i = 0; i < digits; ++i) {
        std::size_t* const starts = count.data() + static_cast<std::size_t>(i) * buckets;
        const int shift = i * digit_bits;
        // A digit that is the same in every key changes nothing.
        if (starts[distance(from[0]) >> shift & (buckets - 1)] == n) continue;
        std::size_t start = 0;
        for (std::size_t b = 0; b < buckets; ++b) start += std::exchange(starts[b], start);
        for (std::size_t k = 0; k < n; ++k) {
            ::new (to + starts[distance(from[k]) >> shift & (buckets - 1)]++)
                folder_message(from[k]);
        }
        std::swap(from, to);
    }
    if (from != messages.data()) std::copy(from, from + n, messages.data());
}

}  // namespace

void sort_by_date(std::vector<folder_message>& messages, std::uint64_t room) {
    // A folder kept in order is in order up to the messages that came in
    // since: only those are sorted, then merged in from the end. On equal
    // keys the later ones in the file go last, as a stable sort has them.
    const auto ordered_end = std::is_sorted_until(messages.begin(), messages.end(), earlier);
    const auto ordered = static_cast<std::size_t>(ordered_end - messages.begin());
    if (ordered == messages.size()) return;
    const std::uint64_t rest_bytes = (messages.size() - ordered) * sizeof(folder_message);
    if (ordered < messages.size() / 2 || rest_bytes > room) {
        radix_sort_by_date(messages, room);
        return;
    }
    std::vector<folder_message> rest;
    try {
        rest.assign(ordered_end, messages.end());
    } catch (const std::bad_alloc&) {
        radix_sort_by_date(messages, 0);  // which sorts in place without memory
        return;
    }
    radix_sort_by_date(rest, room - rest_bytes);
    std::size_t from_ordered = ordered;
    std::size_t from_rest = rest.size();
    for (std::size_t to = messages.size(); from_rest > 0;) {
        if (from_ordered > 0 && earlier(rest[from_rest - 1], messages[from_ordered - 1])) {
            messages[--to] = messages[--from_ordered];
        } else {
            messages[--to] = rest[--from_rest];
        }
    }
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
