// The safe replace on Windows: the new file beside the folder, its access
// entries, and the moves of the names.
// After windows.h, which it needs.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <winternl.h>

#include <cstring>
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

// Deletes a name; where the file is read-only, clears the attribute for the
// delete.
error_code delete_name(const std::wstring& name) {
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

error_code remove_new_file(new_file& file) {
    // Let go of first: a file held is not removed by its name. Gone already
    // is removed.
    close_file(file);
    const error_code error = delete_name(wide(file.path.c_str()));
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

bool name_taken(const folder_place& place, std::string_view name) {
    // A symbolic link answers for itself, dangling or not.
    return ::GetFileAttributesW(wide(path_in(place, name).c_str()).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

namespace {

// The calls of ntdll that take a name relative to a directory handle, found
// at run time: the import library is not needed for two calls.
struct ntdll_calls {
    using set_information_call = LONG(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
    using create_call = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*,
                                      LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, void*, ULONG);
    using status_to_error_call = ULONG(WINAPI*)(LONG);
    set_information_call set_information = nullptr;
    create_call create = nullptr;
    status_to_error_call status_to_error = nullptr;
};

const ntdll_calls& ntdll() {
    static const ntdll_calls calls = [] {
        const HMODULE module = ::GetModuleHandleW(L"ntdll.dll");
        auto find = [module](const char* name) {
            return reinterpret_cast<void*>(::GetProcAddress(module, name));
        };
        ntdll_calls found;
        found.set_information =
            reinterpret_cast<ntdll_calls::set_information_call>(find("NtSetInformationFile"));
        found.create = reinterpret_cast<ntdll_calls::create_call>(find("NtCreateFile"));
        found.status_to_error =
            reinterpret_cast<ntdll_calls::status_to_error_call>(find("RtlNtStatusToDosError"));
        return found;
    }();
    return calls;
}

error_code error_of(LONG status) {
    if (status >= 0) return 0;
    return ntdll().status_to_error == nullptr
               ? ERROR_GEN_FAILURE
               : static_cast<error_code>(ntdll().status_to_error(status));
}

// FileRenameInformation and FileLinkInformation of NtSetInformationFile,
// which take the target's directory as a handle; SetFileInformationByHandle
// does not under wine.
constexpr int rename_information = 10;
constexpr int link_information = 11;

error_code name_by_handle(HANDLE file, HANDLE directory, const std::string& name, int how) {
    if (ntdll().set_information == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
    const std::wstring wide_name = wide(name.c_str());
    const std::size_t bytes = wide_name.size() * sizeof(wchar_t);
    std::string buffer;
    try {
        buffer.assign(sizeof(FILE_RENAME_INFO) + bytes, '\0');
    } catch (const std::bad_alloc&) {
        return no_memory;
    }
    // The link's record has the rename's layout.
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = directory;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, wide_name.data(), bytes);
    IO_STATUS_BLOCK done{};
    return error_of(
        ntdll().set_information(file, &done, info, static_cast<ULONG>(buffer.size()), how));
}

// Gives the open file `file` the name `name` in the directory held by
// `directory`, never replacing anything: a taken name is
// ERROR_ALREADY_EXISTS. The file moved is the file of the handle, whatever
// has happened to the name it had.
error_code rename_by_handle(HANDLE file, HANDLE directory, const std::string& name) {
    return name_by_handle(file, directory, name, rename_information);
}

// Gives the open file `file` the further name `name` there, never
// replacing anything. A link is never made over a file, where wine's rename
// looks at the name first and renames after, so that a program outside wine
// that renames a file to that name in between would lose it.
error_code link_by_handle(HANDLE file, HANDLE directory, const std::string& name) {
    return name_by_handle(file, directory, name, link_information);
}

// The errors of a volume or share that keeps no hard links.
bool is_no_links_error(error_code error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_TOO_MANY_LINKS ||
           error == ERROR_INVALID_PARAMETER;
}

// Opens the file `name` in the directory held by `directory`: the names of
// the run stay in that directory, whatever its path has become.
error_code open_in(HANDLE directory, const std::string& name, ACCESS_MASK access, ULONG share,
                   ULONG options, HANDLE& file) {
    if (ntdll().create == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
    std::wstring wide_name = wide(name.c_str());
    UNICODE_STRING text{};
    text.Buffer = wide_name.data();
    text.Length = static_cast<USHORT>(wide_name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES where{};
    where.Length = sizeof where;
    where.RootDirectory = directory;
    where.ObjectName = &text;
    where.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK done{};
    return error_of(ntdll().create(&file, access | SYNCHRONIZE, &where, &done, nullptr, 0, share,
                                   FILE_OPEN, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0));
}

// The identity of the file that `name` leads to now, a symbolic link
// followed.
error_code identity_in(HANDLE directory, const std::string& name, file_identity& identity) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (const error_code error =
            open_in(directory, name, FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, file)) {
        return error;
    }
    const error_code error = identity_of_handle(file, identity);
    ::CloseHandle(file);
    return error;
}

bool is_gone_error(error_code error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The folder as the replace sees it: the open folder itself, and whether its
// name in the directory still leads to it.
struct folder_check {
    error_code error = 0;
    bool changed = false;
    file_identity now;
};

// Compares the held folder with `before`: its size, time of last write,
// read-only attribute and, where `with_change_time`, its change time (a
// rename sets it), and whether `name` leads to this very file. A program
// outside Windows' share modes (a Linux process on the same disk, a share's
// other client) can write to it, delete it or rename another file over its
// name meanwhile; where the system moves names by path, the handle's file
// and the name's can part. A folder that is a symbolic link is held as the
// link, and its target is what is compared.
folder_check check_folder(HANDLE folder, HANDLE directory, const std::string& name,
                          const file_identity& before, bool with_change_time) {
    folder_check check;
    file_identity held;
    if (const error_code error = identity_of_handle(folder, held)) {
        check.error = error;
        return check;
    }
    if (const error_code error = identity_in(directory, name, check.now)) {
        // The folder's name gone is a change, as a folder deleted is.
        if (is_gone_error(error)) {
            check.changed = true;
        } else {
            check.error = error;
        }
        return check;
    }
    const bool link = (held.mode & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    check.changed =
        !same_file_state(check.now, before) ||
        (with_change_time && check.now.changed != before.changed) ||
        ((check.now.mode ^ before.mode) & FILE_ATTRIBUTE_READONLY) != 0 ||
        (!link && (held.volume != check.now.volume || held.file_number != check.now.file_number));
    return check;
}

// Gives the new file the folder's read-only attribute as it is now; the
// system renames a read-only file as any other.
error_code give_attributes(HANDLE file, const file_identity& folder) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return last_error();
    }
    DWORD attributes =
        (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | (folder.mode & FILE_ATTRIBUTE_READONLY);
    if (attributes == basic.FileAttributes) return 0;
    FILE_BASIC_INFO change{};  // times of 0 stay as they are
    change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change) ? 0
                                                                                     : last_error();
}

// Takes the read-only attribute off the sorted file where another program
// has set it since the file took the folder's name: it would keep the
// file's own name from going. True where it was set; the caller gives it
// back with the folder's attributes.
bool take_off_read_only(HANDLE file) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    FILE_BASIC_INFO change{};  // times of 0 stay as they are
    const DWORD attributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(file, FileBasicInfo, &change, sizeof change) != FALSE;
}

// The new file, opened again for the moves; it goes with its handle where
// the run fails. Its name is removed once more all the same: under wine a
// file goes by the path it had, and a directory renamed by a program
// outside wine keeps it, so that the report then names it.
struct sorted_file {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool keep = false;
    ~sorted_file() {
        if (handle == INVALID_HANDLE_VALUE) return;
        FILE_DISPOSITION_INFO dispose{TRUE};
        if (!keep) {
            ::SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
        }
        ::CloseHandle(handle);
    }
};

// Takes the sorted file, linked at `name` too, away again: its own name goes
// with its handle, and then `name`, where it still leads to that file.
error_code unlink_sorted(sorted_file& sorted, HANDLE directory, const std::string& name) {
    file_identity own;
    if (const error_code error = identity_of_handle(sorted.handle, own)) return error;
    FILE_DISPOSITION_INFO dispose{TRUE};
    if (!::SetFileInformationByHandle(sorted.handle, FileDispositionInfo, &dispose,
                                      sizeof dispose)) {
        return last_error();
    }
    ::CloseHandle(sorted.handle);
    sorted.handle = INVALID_HANDLE_VALUE;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (const error_code error =
            open_in(directory, name, DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, file)) {
        return error;
    }
    file_identity named;
    error_code error = identity_of_handle(file, named);
    if (error == 0 && (named.volume != own.volume || named.file_number != own.file_number)) {
        error = ERROR_FILE_EXISTS;
    }
    if (error == 0 &&
        !::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)) {
        error = last_error();
    }
    ::CloseHandle(file);
    return error;
}

}  // namespace

replace_result replace_keeping_backup(folder_place& place, new_file& file,
                                      std::string_view backup_name, const file_identity& source) {
    hold_interruptions();
    const auto directory = reinterpret_cast<HANDLE>(place.directory.value);
    const std::string folder_name = place.name;
    const std::string backup(backup_name);
    sorted_file sorted;
    if (const error_code error =
            open_in(directory, file.name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0,
                    FILE_NON_DIRECTORY_FILE, sorted.handle)) {
        return outcome(replace_status::failed, step::replace_folder, error);
    }

    // The folder was held from its first read on with read sharing only, so
    // that no Windows program could write to it, delete it or rename
    // anything over it. Its move wants delete access, which that share mode
    // denies this process too: it is opened again with it, and checked
    // through the new handle, so that whatever got in between counts as a
    // change. A reader that holds it without sharing delete stops the
    // replace here. Let go of when the replace ends, whatever its outcome.
    place.folder = owned_handle();
    HANDLE folder = INVALID_HANDLE_VALUE;
    if (const error_code error = open_in(directory, folder_name, DELETE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ, FILE_OPEN_REPARSE_POINT, folder)) {
        if (is_gone_error(error)) return outcome(replace_status::changed);
        return outcome(replace_status::failed, step::replace_folder, error);
    }
    const owned_handle held(reinterpret_cast<std::intptr_t>(folder));
    const folder_check first = check_folder(folder, directory, folder_name, source, true);
    if (first.error != 0) return outcome(replace_status::failed, step::check_folder, first.error);
    if (first.changed) return outcome(replace_status::changed);

    // The folder moves to its backup name by its own handle, so that the
    // file moved is the file checked, and the new file takes the folder's
    // name by its handle; neither replaces anything. Between the two moves
    // the folder's name is free and the former folder is under the backup
    // name, where a kill leaves it.
    if (const error_code error = rename_by_handle(folder, directory, backup)) {
        if (is_taken_error(error)) return outcome(replace_status::backup_taken);
        if (is_gone_error(error)) return outcome(replace_status::changed);
        return outcome(replace_status::failed, step::link_backup, error);
    }
    // The change time that this move gave the folder, taken at once: a
    // write after it shows at the last look, its time of last write put
    // back or not.
    file_identity moved = first.now;
    file_identity held_now;
    const bool change_time_known = identity_of_handle(folder, held_now) == 0;
    if (change_time_known) moved.changed = held_now.changed;
    // Puts the former folder back under its name, and reports `status`.
    // Where that name has been taken meanwhile (another program saved the
    // folder there), the former folder stays under the backup name, and the
    // report says so.
    auto put_back = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        if (const error_code back = rename_by_handle(folder, directory, folder_name)) {
            if (status == replace_status::changed && is_taken_error(back)) {
                result.taken_former_at = path_in(place, backup);
                return result;
            }
            result = where == step::none
                         ? outcome(replace_status::failed, step::replace_folder, back)
                         : outcome(replace_status::failed, where, error);
            result.folder_moved = true;
        }
        return result;
    };
    // Linked where the volume has links, its own name then removed with its
    // handle; else renamed.
    bool linked = true;
    error_code named = link_by_handle(sorted.handle, directory, folder_name);
    if (is_no_links_error(named)) {
        linked = false;
        named = rename_by_handle(sorted.handle, directory, folder_name);
    }
    if (named != 0) {
        // A file that another program put there meanwhile is its save of
        // the folder, and stays; the former folder's only name is then the
        // backup name, which the report gives.
        if (is_taken_error(named)) {
            replace_result result = outcome(replace_status::changed);
            result.taken_former_at = path_in(place, backup);
            return result;
        }
        return put_back(replace_status::failed, step::replace_folder, named);
    }

    // Durable as MOVEFILE_WRITE_THROUGH made the moves before: the file's
    // entry goes to the disk with it. Then the last look at the former
    // folder: a program outside the share modes may have written to it or
    // changed its attribute since the first. Where it did, or a step after
    // failed, the sorted file leaves the folder's name, and the former
    // folder goes back to it.
    const error_code flushed = ::FlushFileBuffers(sorted.handle) ? 0 : last_error();
    const folder_check last = check_folder(folder, directory, backup, moved, change_time_known);
    error_code error = flushed != 0 ? flushed : last.error;
    step where = flushed != 0 ? step::sync_directory : error != 0 ? step::check_folder : step::none;
    if (error == 0 && !last.changed) {
        // A linked file's own name goes with its handle, marked before the
        // file may become read-only, which would keep it; where another
        // program made it read-only already, the attribute is off for that
        // moment. Then the folder's read-only attribute as this last look
        // found it, or as that program set it.
        file_identity wanted = last.now;
        if (linked && take_off_read_only(sorted.handle)) wanted.mode |= FILE_ATTRIBUTE_READONLY;
        FILE_DISPOSITION_INFO dispose{TRUE};
        if (linked && !::SetFileInformationByHandle(sorted.handle, FileDispositionInfo, &dispose,
                                                    sizeof dispose)) {
            error = last_error();
            where = step::replace_folder;
        } else if ((error = give_attributes(sorted.handle, wanted)) != 0) {
            where = step::copy_attributes;
        } else {
            sorted.keep = true;
            return {};
        }
    }
    const error_code away = linked ? unlink_sorted(sorted, directory, folder_name)
                                   : rename_by_handle(sorted.handle, directory, file.name);
    if (away != 0) {
        sorted.keep = !linked;
        replace_result result =
            outcome(replace_status::failed, where == step::none ? step::check_folder : where,
                    error != 0 ? error : away);
        result.former_at = path_in(place, backup);
        return result;
    }
    return put_back(error != 0 ? replace_status::failed : replace_status::changed, where, error);
}

}  // namespace chronfold::platform
