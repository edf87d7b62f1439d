// The system's errors, as values: the step of the run that failed, the
// system's own number, and their text for a report.
#pragma once

#include <string>
#include <string_view>

namespace chronfold::platform {

// 0 for success, else the system's own error number: errno on Linux,
// GetLastError() on Windows.
using error_code = int;

// The system's error numbers for memory that could not be had, and for a
// full disk.
extern const error_code no_memory;
extern const error_code disk_full;

// The system's own text for an error, in UTF-8, without a line end.
std::string error_text(error_code error);

// The steps of writing and replacing a folder that can fail, each named in
// its report ("cannot make the new file in the folder's directory").
enum class step : unsigned char {
    none,  // no one step: the report gives the system's text alone
    make_new_file,
    make_scratch_file,
    write_scratch_file,
    read_scratch_file,
    set_owner,
    copy_attributes,
    read_folder,
    write_new_file,
    sync_new_file,
    name_new_file,
    check_folder,
    exchange_names,
    link_backup,
    move_to_backup,
    replace_folder,
    sync_directory,
};

// What a step says of itself in a report.
std::string_view step_text(step where);

// A failed system call and the step it served; no error where `code` is 0.
struct system_error {
    step where = step::none;
    error_code code = 0;

    explicit operator bool() const { return code != 0; }
};

// The error of `code` at `where`; none where `code` is 0.
inline system_error failed_at(step where, error_code code) {
    return {code != 0 ? where : step::none, code};
}

// The reason of a report: "<step>: <the system's text>", or the system's
// text alone where no step is known.
std::string describe(const system_error& error);

}  // namespace chronfold::platform
