// The safe replace on Windows: the new file beside the folder, its access
// entries, and the moves of the names.
// After windows.h, which it needs.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "platform/interruptions.h"
#include "platform/replace.h"
#include "platform/system.h"
#include "platform/windows_system.h"

namespace chronfold::platform {

namespace {

bool is_taken_error(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// The errors of a volume or share that keeps no hard links.
bool is_no_links_error(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_NOT_SAME_DEVICE || error == ERROR_INVALID_PARAMETER;
}

// Deletes a name; where the file is read-only, clears the attribute for the
// delete. The attribute belongs to the file, not the name: where the file
// has another name left (`other_name`), the attribute is given back there.
error_code delete_name(const std::wstring& name, const std::wstring& other_name = {}) {
    if (::DeleteFileW(name.c_str())) return 0;
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return static_cast<error_code>(error);
    }
    if (!::SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        return last_error();
    }
    if (!::DeleteFileW(name.c_str())) {
        const error_code delete_error = last_error();
        ::SetFileAttributesW(name.c_str(), attributes);
        return delete_error;
    }
    if (!other_name.empty()) ::SetFileAttributesW(other_name.c_str(), attributes);
    return 0;
}

}  // namespace

namespace {

// A new file in the folder's directory under a random name that no file
// had, opened with `access` and `flags`. CREATE_NEW never goes through an
// existing file; a taken name is tried again under another.
error_code make_beside(const folder_place& place, new_file& file, DWORD access, DWORD flags) {
    try {
        file.directory = place.directory_path;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = temporary_name();
            const std::string path = file.directory + name;
            const HANDLE handle = ::CreateFileW(wide(path.c_str()).c_str(), access, 0, nullptr,
                                                CREATE_NEW, flags, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                file.path = path;
                file.name = name;
                file.handle = owned_handle(reinterpret_cast<std::intptr_t>(handle));
                return 0;
            }
            if (!is_taken_error(::GetLastError())) return last_error();
        }
        return ERROR_FILE_EXISTS;
    } catch (const std::exception&) {
        return no_memory;
    }
}

}  // namespace

system_error create_file_beside(const folder_place& place, new_file& file) {
    const error_code error =
        make_beside(place, file, GENERIC_WRITE | DELETE | WRITE_DAC, FILE_ATTRIBUTE_NORMAL);
    if (error != 0) return failed_at(step::make_new_file, error);
    // Marked for deletion until it is finished: should the process end
    // before, the system removes it with the last handle. Where the volume
    // cannot, it stays an ordinary file. (No flag of CreateFileW marks it so
    // and can be undone on every Windows version: a kill just before this
    // call leaves the file, empty.)
    FILE_DISPOSITION_INFO dispose{TRUE};
    ::SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &dispose, sizeof dispose);
    return {};
}

system_error create_scratch_file(const folder_place& place, new_file& file) {
    // Deleted with its last handle, however the process ends; it is never
    // finished, so its name is of no use.
    const error_code error = make_beside(place, file, GENERIC_READ | GENERIC_WRITE | DELETE,
                                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    file.name.clear();
    file.path.clear();
    return failed_at(step::make_scratch_file, error);
}

system_error take_ownership_of(const new_file& file, const folder_place& place,
                               const file_identity&) {
    // The folder's own access entries, not only those its directory passes
    // on: a folder a user kept from others stays so. A volume without
    // security (FAT) has none to give.
    PACL entries = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetSecurityInfo(reinterpret_cast<HANDLE>(place.folder.value),
                                        SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &entries, nullptr, &descriptor);
    if (got == ERROR_NOT_SUPPORTED || got == ERROR_CALL_NOT_IMPLEMENTED) return {};
    if (got != ERROR_SUCCESS) return failed_at(step::copy_attributes, static_cast<error_code>(got));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // A folder that takes nothing from its directory keeps it so.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD set = entries == nullptr ? ERROR_SUCCESS
                                         : ::SetSecurityInfo(handle_of(file), SE_FILE_OBJECT, which,
                                                             nullptr, nullptr, entries, nullptr);
    ::LocalFree(descriptor);
    if (set == ERROR_NOT_SUPPORTED || set == ERROR_CALL_NOT_IMPLEMENTED) return {};
    return failed_at(step::copy_attributes, static_cast<error_code>(set));
}

system_error finish_file(new_file& file) {
    // Closed here, where its error counts.
    const auto handle = reinterpret_cast<HANDLE>(file.handle.release());
    if (!::FlushFileBuffers(handle)) {
        const error_code error = last_error();
        ::CloseHandle(handle);
        return failed_at(step::sync_new_file, error);
    }
    // It keeps its name now that it is whole.
    FILE_DISPOSITION_INFO keep{FALSE};
    if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &keep, sizeof keep)) {
        const error_code error = last_error();
        ::CloseHandle(handle);
        return failed_at(step::name_new_file, error);
    }
    if (!::CloseHandle(handle)) return failed_at(step::sync_new_file, last_error());
    set_unfinished_file(&file);
    return {};
}

error_code remove_new_file(const new_file& file) {
    // Gone already is removed.
    const error_code error = delete_name(wide(file.path.c_str()));
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

bool name_taken(const folder_place& place, std::string_view name) {
    // A symbolic link answers for itself, dangling or not.
    return ::GetFileAttributesW(wide(path_in(place, name).c_str()).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

namespace {

replace_result outcome(replace_status status, step where = step::none, error_code error = 0) {
    replace_result result;
    result.status = status;
    result.error = failed_at(where, error);
    return result;
}

replace_result replace_by_moves(const char* new_path, const char* path, const char* backup_path,
                                const file_identity& source) {
    const std::wstring folder = wide(path);
    const std::wstring backup = wide(backup_path);
    const std::wstring replacement = wide(new_path);
    // A program that holds the folder open without FILE_SHARE_DELETE keeps it
    // from being replaced, and a hard link to it from being removed again.
    // Asking for DELETE access finds that out before anything is made.
    const HANDLE probe = ::CreateFileW(folder.c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return outcome(replace_status::failed, step::replace_folder, last_error());
    }
    ::CloseHandle(probe);

    bool linked = true;
    if (!::CreateHardLinkW(backup.c_str(), folder.c_str(), nullptr)) {
        const DWORD link_error = ::GetLastError();
        if (is_taken_error(link_error)) return outcome(replace_status::backup_taken);
        if (!is_no_links_error(link_error)) {
            return outcome(replace_status::failed, step::link_backup,
                           static_cast<error_code>(link_error));
        }
        // No hard links on this volume, and no exchange of two names in
        // Windows: the folder is moved to the backup name, and back again
        // should the new file not take its place. Without
        // MOVEFILE_REPLACE_EXISTING the move never replaces anything.
        if (!::MoveFileExW(folder.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD move_error = ::GetLastError();
            if (is_taken_error(move_error)) return outcome(replace_status::backup_taken);
            return outcome(replace_status::failed, step::link_backup,
                           static_cast<error_code>(move_error));
        }
        linked = false;
    }

    // MoveFileExW replaces in one step; ReplaceFileW is not used, since its
    // partial failures can leave the folder's name empty. Windows will not
    // replace a read-only file, so the folder's attribute is cleared for the
    // move (a hard-linked backup shares it) and set again on both files.
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    const bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    error_code error = 0;
    if (read_only && !::SetFileAttributesW(folder.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        error = last_error();
    } else if (!::MoveFileExW(replacement.c_str(), folder.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = last_error();
        if (read_only) ::SetFileAttributesW(folder.c_str(), attributes);
    }
    if (error != 0) {
        replace_result result = outcome(replace_status::failed, step::replace_folder, error);
        if (linked) {
            result.backup_left = delete_name(backup, folder) != 0;
        } else {
            result.folder_moved =
                !::MoveFileExW(backup.c_str(), folder.c_str(), MOVEFILE_WRITE_THROUGH);
        }
        return result;
    }
    if ((source.mode & FILE_ATTRIBUTE_READONLY) != 0) {
        for (const std::wstring* name : {&folder, &backup}) {
            const DWORD now = ::GetFileAttributesW(name->c_str());
            if (now != INVALID_FILE_ATTRIBUTES) {
                ::SetFileAttributesW(name->c_str(), now | FILE_ATTRIBUTE_READONLY);
            }
        }
    }
    return {};
}

}  // namespace

replace_result replace_keeping_backup(folder_place& place, new_file& file,
                                      std::string_view backup_name, const file_identity& source) {
    hold_interruptions();
    // No other program can have written to the folder, held as it is
    // without write sharing; a check costs little all the same.
    const std::string folder = path_in(place, place.name);
    const std::string backup = path_in(place, backup_name);
    file_identity now;
    if (const error_code error = identity_of_path(folder.c_str(), now)) {
        if (error == ERROR_FILE_NOT_FOUND) return outcome(replace_status::changed);
        return outcome(replace_status::failed, step::check_folder, error);
    }
    if (!same_file_state(now, source)) return outcome(replace_status::changed);
    // Windows lets no file be renamed over one that is open, whatever its
    // share mode: the folder is let go for the moves, checked just now.
    place.folder = owned_handle();
    // MOVEFILE_WRITE_THROUGH makes the moves durable: no directory to sync.
    return replace_by_moves(file.path.c_str(), folder.c_str(), backup.c_str(), source);
}

}  // namespace chronfold::platform
