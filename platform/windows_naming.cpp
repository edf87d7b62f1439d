// A finished new file given a name of its own, on Windows.
#include <new>
#include <string>
#include <utility>

#include "platform/interruptions.h"
#include "platform/naming.h"
#include "platform/windows_system.h"

namespace chronfold::platform {

system_error give_new_file_name(new_file& file, std::string_view name) {
    std::string new_name;
    std::string new_path;
    try {
        new_name = name;
        new_path = file.directory + new_name;
    } catch (const std::bad_alloc&) {
        return failed_at(step::name_new_file, ERROR_NOT_ENOUGH_MEMORY);
    }
    // Without MOVEFILE_REPLACE_EXISTING a name that is taken stays as it is.
    if (!::MoveFileExW(wide(file.path.c_str()).c_str(), wide(new_path.c_str()).c_str(),
                       MOVEFILE_WRITE_THROUGH)) {
        return failed_at(step::name_new_file, last_error());
    }
    file.name = std::move(new_name);
    file.path = std::move(new_path);
    set_unfinished_file(nullptr);  // kept: no interruption removes it now
    return {};
}

bool is_exists_error(error_code error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

}  // namespace chronfold::platform
