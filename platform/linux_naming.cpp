// A finished new file given a name of its own, on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "platform/interruptions.h"
#include "platform/linux_interruptions.h"
#include "platform/linux_system.h"
#include "platform/naming.h"

namespace chronfold::platform {

system_error give_new_file_name(new_file& file, std::string_view name) {
    std::string new_name;
    std::string new_path;
    try {
        new_name = name;
        new_path = file.directory + new_name;
    } catch (const std::bad_alloc&) {
        return failed_at(step::name_new_file, ENOMEM);
    }
    // The handler of an interruption removes the file by the name it knows.
    const sigset_t before = hold_interruptions_for_now();
    const int error = move_to_free_name(static_cast<int>(file.directory_handle), file.name.c_str(),
                                        new_name.c_str());
    if (error == 0) {
        file.name = std::move(new_name);
        file.path = std::move(new_path);
        set_unfinished_file(nullptr);  // kept: no interruption removes it now
    }
    let_interruptions_in(before);
    if (error != 0) return failed_at(step::name_new_file, error);
    // The new name on the disk.
    return failed_at(step::sync_directory, sync_directory(static_cast<int>(file.directory_handle)));
}

bool is_exists_error(error_code error) { return error == EEXIST; }

}  // namespace chronfold::platform
