// chronfold-repair: saves the messages of a damaged YARN folder file. The
// records that are certain keep their place and order (nothing is sorted),
// a message whose length field alone is damaged is kept with the length
// taken from where the next one begins, and the bytes of no message go to
// <folder>.damaged beside it. The folder is replaced as chronfold replaces
// it, the former file kept whole as <folder>.old.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/console_texts.h"
#include "driver/reports.h"
#include "driver/response_files.h"
#include "driver/run.h"
#include "folder/folder.h"
#include "folder/record.h"
#include "folder/repair.h"
#include "large/large.h"
#include "platform/entry.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/naming.h"
#include "platform/replace.h"

namespace {

using namespace chronfold;

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

// The kept pieces, in order: records that follow each other in the folder
// go out in one write, a mended message with its new length field.
platform::system_error write_messages(const platform::new_file& file, const char* bytes,
                                      const repair_plan& plan) {
    std::size_t run_start = 0;
    std::size_t run_size = 0;
    auto flush = [&]() -> platform::system_error {
        if (run_size == 0) return {};
        const platform::system_error error =
            platform::write_bytes(file, bytes + run_start, run_size);
        run_size = 0;
        return error;
    };
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind == piece_kind::damaged) continue;
        if (piece.kind == piece_kind::record) {
            if (run_size > 0 && run_start + run_size == piece.offset) {
                run_size += piece.size;
                continue;
            }
            if (const platform::system_error error = flush()) return error;
            run_start = piece.offset;
            run_size = piece.size;
            continue;
        }
        if (const platform::system_error error = flush()) return error;
        char field[length_field_size];
        write_length_field(static_cast<std::int32_t>(piece.size - length_field_size), field);
        if (const platform::system_error error =
                platform::write_bytes(file, field, length_field_size)) {
            return error;
        }
        if (const platform::system_error error = platform::write_bytes(
                file, bytes + piece.offset + length_field_size, piece.size - length_field_size)) {
            return error;
        }
    }
    return flush();
}

// The damaged pieces' bytes, in order. Whole blocks of zeros, as a damaged
// disk or a file extended past its end gives them, are left as gaps, which
// read as zeros: a folder of some GB of them is set aside at the speed of a
// sparse copy, in as little room.
platform::system_error write_set_aside(const platform::new_file& file, const char* bytes,
                                       const repair_plan& plan) {
    constexpr std::size_t block = std::size_t{64} << 10;
    static const char zeros[block] = {};
    std::int64_t out = 0;
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind != piece_kind::damaged) continue;
        const char* from = bytes + piece.offset;
        // The bytes from `written` on are written in one go where a gap or
        // the piece's end comes.
        std::size_t written = 0;
        for (std::size_t done = 0; done < piece.size;) {
            // Up to the next block boundary of the file written.
            const auto into_block = static_cast<std::size_t>(out) % block;
            const std::size_t size = std::min(block - into_block, piece.size - done);
            const bool gap = size == block && std::memcmp(from + done, zeros, block) == 0;
            done += size;
            out += static_cast<std::int64_t>(size);
            if (!gap && done < piece.size) continue;
            const std::size_t end = gap ? done - size : done;
            if (end > written) {
                const auto at = out - static_cast<std::int64_t>(done - written);
                if (const platform::system_error error =
                        platform::write_bytes_at(file, at, from + written, end - written)) {
                    return error;
                }
            }
            written = done;
        }
    }
    return platform::set_file_size(file, out);
}

void report_pieces(const repair_plan& plan, const char* path, std::size_t folder_size) {
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind == piece_kind::damaged) {
            say(texts::repair::stretch, piece.offset, piece.offset + piece.size - 1, piece.size,
                path);
        } else if (piece.kind == piece_kind::mended) {
            const bool at_end = piece.offset + piece.size == folder_size;
            say(at_end ? texts::repair::mended_end : texts::repair::mended_next, piece.offset,
                piece.size - length_field_size, static_cast<int>(piece.stored_length));
        }
    }
}

// Removes the file of the bytes set aside, closed or not, named or not;
// tells where it could not be removed.
void remove_set_aside(platform::new_file& file) {
    if (file.name.empty()) {
        platform::close_file(file);  // a file without a name is gone once closed
    } else if (platform::remove_new_file(file) != 0) {
        say(texts::new_file_left, file.path.c_str());
    }
}

int repair(const std::string& folder) {
    const char* path = folder.c_str();
    // Ctrl-C and its kin end the run with the folder as it was, until the
    // new file is about to take its place.
    const std::string interrupted =
        progress_erasure() + format_text(texts::repair::interrupted, path, "");
    report_interruption_as(interrupted);
    report_lost_bytes_as(format_text(texts::read_failed, path, texts::cut_short_while_read));
    message_list list;
    // The same plan as chronfold's, though the repair reads the folder its
    // own way: a folder too large for memory has no room reserved ahead.
    list.large = &large_folder;
    if (report_load_failure(open_folder(path, list), path)) return 1;
    progress_line progress;
    start_progress(progress, "chronfold-repair", static_cast<std::int64_t>(list.byte_count));
    const char* bytes = list.bytes.get();
    const std::size_t size = list.byte_count;
    if (folder_is_whole(bytes, size)) {
        say(texts::repair::not_damaged, path);
        return 0;
    }
    repair_plan plan;
    if (!plan_repair(bytes, size, plan)) {
        say(texts::repair::no_memory, path, platform::error_text(platform::no_memory).c_str());
        return 1;
    }
    // A file in which no message can be found is no folder of this reader's
    // (another program's file, given by mistake): it stays as it is.
    if (plan.messages == 0) {
        say(texts::repair::no_messages, path);
        return 1;
    }
    replace_transaction replace;
    switch (begin_replace(replace, list, interrupted)) {
        case begin_status::begun:
            break;
        case begin_status::backup_taken:
            report_earlier_files(replace);
            say(texts::backup_exists, replace.backup.c_str(), path);
            return 1;
        case begin_status::in_use:
            say(texts::in_use, path);
            return 1;
    }
    report_earlier_files(replace);
    const std::string& backup = replace.backup;
    // Beside the file repaired: where the folder's path is a symbolic link,
    // beside the file that it names.
    const std::string set_aside_path = list.place.directory_path + list.place.name + ".damaged";
    // Never replaced: what is there may be the bytes of an earlier repair.
    const bool sets_aside = plan.set_aside > 0;
    if (sets_aside && backup_taken(list, set_aside_path.c_str())) {
        say(texts::repair::damaged_exists, set_aside_path.c_str(), path);
        return 1;
    }
    report_pieces(plan, path, size);

    // The bytes set aside are written first, to a file without a name (or
    // one that the system removes should the process end) that gets its
    // name only once the folder is replaced: up to then a failure or an
    // interruption leaves the folder as it was and nothing beside it.
    platform::new_file set_aside;
    platform::system_error error;
    if (sets_aside) {
        error = make_side_file(replace, set_aside);
        if (!error) error = write_set_aside(set_aside, bytes, plan);
    }
    // Where new files have names from the start (no O_TMPFILE), the
    // interruption handler knows the folder's new file only.
    if (!error && !on_windows && !set_aside.name.empty()) {
        report_interruption_as(interrupted +
                               format_text(texts::new_file_left, set_aside.path.c_str(), ""));
    }
    report_lost_bytes_as(
        format_text(texts::write_failed, path, "the file was cut short by another program"));
    if (!error) error = replace.target.error;
    set_phase(progress, run_phase::writing);
    if (!error) error = write_messages(replace.target.file, bytes, plan);
    // The room reserved for the whole folder, less what is set aside.
    std::uint64_t kept = 0;
    for (const repair_piece& piece : plan.pieces) {
        if (piece.kind != piece_kind::damaged) kept += piece.size;
    }
    if (!error) error = trim_new_file(replace.target, kept);
    const save_result saved = commit_written(replace, error);
    if (saved.status != save_status::saved) {
        report_save_failure(saved, path, backup.c_str(), texts::repair::changed);
        if (sets_aside) remove_set_aside(set_aside);
        return 1;
    }
    if (!sets_aside) {
        say(texts::repair::repaired_whole, path, plan.messages, backup.c_str(), backup.c_str(),
            path);
        report_files_left(saved);
        return 0;
    }
    // The folder is repaired and its former file whole under the backup
    // name; the bytes set aside get their name now, never replacing one.
    error = platform::finish_file(set_aside);
    if (!error)
        error =
            platform::give_new_file_name(set_aside, platform::name_in_directory(set_aside_path));
    if (error) {
        say(texts::repair::set_aside_failed, path, plan.messages, set_aside_path.c_str(),
            platform::describe(error).c_str(), plan.set_aside, backup.c_str(), backup.c_str(),
            path);
        remove_set_aside(set_aside);
        report_files_left(saved);
        return 1;
    }
    say(texts::repair::repaired, path, plan.messages, plan.set_aside, set_aside_path.c_str(),
        backup.c_str(), backup.c_str(), path);
    report_files_left(saved);
    return 0;
}

}  // namespace

int program_main(const std::vector<std::string>& words) {
    const std::vector<std::string> arguments = expand_response_files(words);
    if (arguments.size() != 1) {
        say(texts::repair::usage);
        return 1;
    }
    if (arguments[0] == "--help" || arguments[0] == "-h" || (on_windows && arguments[0] == "/?")) {
        say(texts::repair::usage);
        return 0;
    }
    if (arguments[0] == "--version") {
        say(texts::repair::version, CHRONFOLD_VERSION);
        return 0;
    }
    return repair(arguments[0]);
}
