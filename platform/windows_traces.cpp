// The traces of an interrupted run on Windows: second names found by their
// file index. A run lets go of its new file once it is finished, so whether
// a run still owns one cannot be told here: such files are named.
#include <windows.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/traces.h"
#include "platform/windows_system.h"

namespace chronfold::platform {

namespace {

bool same_file(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.file_number == b.file_number;
}

}  // namespace

bool lock_folder_for_this_run(const folder_place& place) {
    // A byte far past the end of any folder: a lock there keeps no other
    // program from reading the folder, as a lock of its bytes would.
    OVERLAPPED past_end{};
    past_end.Offset = 0xffffffff;
    past_end.OffsetHigh = 0x7fffffff;
    if (::LockFileEx(reinterpret_cast<HANDLE>(place.folder.value),
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &past_end)) {
        return true;
    }
    return ::GetLastError() != ERROR_LOCK_VIOLATION;
}

std::vector<std::string> clear_traces(const folder_place& place, std::string_view backup_name,
                                      file_identity& source) {
    std::vector<std::string> left;
    try {
        file_identity folder;
        if (identity_of_handle(reinterpret_cast<HANDLE>(place.folder.value), folder) != 0) {
            return left;
        }
        const std::string backup = path_in(place, backup_name);
        file_identity old;
        bool have_backup = identity_of_path(backup.c_str(), old) == 0;
        if (have_backup && same_file(old, folder) && ::DeleteFileW(wide(backup.c_str()).c_str())) {
            have_backup = false;
            file_identity now;
            if (identity_of_handle(reinterpret_cast<HANDLE>(place.folder.value), now) == 0 &&
                same_file_state(now, source)) {
                source.changed = now.changed;
            }
        }
        for (const std::string& path : new_files_beside(path_in(place, place.name).c_str())) {
            const std::string_view name = name_in_directory(path);
            if (name == place.name || name == backup_name) continue;
            file_identity file;
            if (identity_of_path(path.c_str(), file) != 0) continue;
            if (have_backup && same_file(file, old) && ::DeleteFileW(wide(path.c_str()).c_str())) {
                continue;
            }
            left.push_back(path);
        }
    } catch (const std::exception&) {
        // Out of memory: what is left stays, unnamed; the run goes on.
    }
    return left;
}

std::vector<std::string> new_files_beside(const char* folder_path) {
    std::vector<std::string> found;
    try {
        const std::string directory = directory_prefix(folder_path);
        WIN32_FIND_DATAW entry{};
        const HANDLE search =
            ::FindFirstFileW(wide((directory + "chronfold-??????.tmp").c_str()).c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) return found;
        do {
            const std::string name = narrow(entry.cFileName, -1);
            if (is_new_file_name(name) &&
                (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                found.push_back(directory + name);
            }
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    } catch (const std::exception&) {
        // Out of memory: nothing more is named.
    }
    return found;
}

}  // namespace chronfold::platform
