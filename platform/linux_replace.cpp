// The safe replace on Linux: the new file beside the folder, its owner and
// attributes, and the link, rename or exchange that puts it in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/interruptions.h"
#include "platform/linux_system.h"
#include "platform/replace.h"
#include "platform/system.h"

namespace chronfold::platform {

namespace {

// A new file in the folder's directory, opened with `access`. Where the
// system can, it has no name (O_TMPFILE): should the run end before it is
// finished, the system takes it back, and nothing is left in the directory.
// Else it gets a random name that no file had; `named` keeps that name for
// the file to be finished and registers it for the interruption handler,
// else the name is removed at once. Interruptions wait meanwhile.
error_code make_beside(const folder_place& place, new_file& file, int access, bool named) {
    try {
        file.directory = place.directory_path;
        file.path.clear();
        file.name.clear();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    const int directory = static_cast<int>(place.directory.value);
    file.directory_handle = directory;
    const int anonymous = ::openat(directory, ".", O_TMPFILE | access | O_CLOEXEC, 0600);
    if (anonymous >= 0) {
        file.handle = owned_handle(anonymous);
        return 0;
    }
    // File systems without O_TMPFILE say EOPNOTSUPP; kernels without it, EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    // O_CREAT | O_EXCL never goes through an existing file or link.
    for (int attempt = 0;; ++attempt) {
        std::string name;
        std::string path;
        try {
            name = temporary_name();
            path = file.directory + name;
        } catch (const std::exception&) {
            return ENOMEM;
        }
        const sigset_t before = hold_interruptions_for_now();
        const int fd = ::openat(directory, name.c_str(),
                                access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            file.handle = owned_handle(fd);
            if (named) {
                file.name = std::move(name);
                file.path = std::move(path);
                set_unfinished_file(&file);
            } else {
                ::unlinkat(directory, name.c_str(), 0);
            }
        }
        let_interruptions_in(before);
        if (fd >= 0) return 0;
        if (error != EEXIST || attempt >= 100) return error;
    }
}

}  // namespace

system_error create_file_beside(const folder_place& place, new_file& file) {
    return failed_at(step::make_new_file, make_beside(place, file, O_WRONLY, true));
}

system_error create_scratch_file(const folder_place& place, new_file& file) {
    return failed_at(step::make_scratch_file, make_beside(place, file, O_RDWR, false));
}

namespace {

// Copies every extended attribute of the folder that this process can read
// to the new file: user attributes, and the access control list, which
// carries the named users' and groups' rights and the mask. After the
// permission bits, since setting the list sets the group bits from its mask.
error_code copy_attributes(int from, int to) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::flistxattr(from, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? 0 : errno;  // no attributes on this file system
        if (size == 0) return 0;
        try {
            names.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        const ssize_t got = ::flistxattr(from, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return errno;  // ERANGE: more names came meanwhile
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const std::size_t length = ::strnlen(name, names.size() - at);
        at += length + 1;
        if (length == 0) continue;
        // The system labels a file itself; a label copied by hand may be
        // one this process is not allowed to give.
        const bool label = std::strcmp(name, "security.selinux") == 0;
        ssize_t size = 0;
        for (;;) {
            size = ::fgetxattr(from, name, nullptr, 0);
            if (size < 0) break;
            try {
                value.resize(static_cast<std::size_t>(size));
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
            size = ::fgetxattr(from, name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0) {
            // Gone meanwhile, or not this process's to read: nothing to copy.
            if (errno == ENODATA || errno == EACCES || errno == EPERM) continue;
            return errno;
        }
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0 && !label) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

system_error take_ownership_of(const new_file& file, const folder_place& place,
                               const file_identity& source) {
    // EPERM is the refusal; EINVAL an id that this system cannot map (a user
    // namespace). Anything else is a failure of the file system.
    auto refused = [](int error) { return error == EPERM || error == EINVAL; };
    if (::fchown(fd_of(file), source.owner, source.group) != 0) {
        if (!refused(errno)) return failed_at(step::set_owner, errno);
        if (::fchown(fd_of(file), static_cast<uid_t>(-1), source.group) != 0 && !refused(errno)) {
            return failed_at(step::set_owner, errno);
        }
    }
    // After fchown, since a change of owner clears the set-id bits. A file
    // system without permission bits (vfat) refuses with EPERM.
    if (::fchmod(fd_of(file), source.mode & 07777) != 0 && errno != EPERM) {
        return failed_at(step::set_owner, errno);
    }
    return failed_at(step::copy_attributes,
                     copy_attributes(static_cast<int>(place.folder.value), fd_of(file)));
}

system_error finish_file(new_file& file) {
    // Closed here, where its error counts.
    const int fd = static_cast<int>(file.handle.release());
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return failed_at(step::sync_new_file, error);
    }
    // A file made without a name gets one now that it is whole.
    for (int attempt = 0; file.name.empty(); ++attempt) {
        std::string name;
        std::string path;
        std::string self;
        try {
            name = temporary_name();
            path = file.directory + name;
            self = "/proc/self/fd/" + std::to_string(fd);
        } catch (const std::exception&) {
            ::close(fd);
            return failed_at(step::name_new_file, ENOMEM);
        }
        const int directory = static_cast<int>(file.directory_handle);
        const sigset_t before = hold_interruptions_for_now();
        int linked = ::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc, the same by the descriptor itself (this needs
        // CAP_DAC_READ_SEARCH).
        if (linked != 0 && errno == ENOENT) {
            linked = ::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH);
        }
        const int error = linked == 0 ? 0 : errno;
        if (linked == 0) {
            file.name = std::move(name);
            file.path = std::move(path);
            set_unfinished_file(&file);
        }
        let_interruptions_in(before);
        if (linked == 0) break;
        if (error != EEXIST || attempt >= 100) {
            ::close(fd);
            return failed_at(step::name_new_file, error);
        }
    }
    // Some file systems (NFS) tell a failed write back only at the close.
    return failed_at(step::sync_new_file, ::close(fd) != 0 ? errno : 0);
}

error_code remove_new_file(const new_file& file) {
    // Gone already is removed.
    if (::unlinkat(static_cast<int>(file.directory_handle), file.name.c_str(), 0) == 0 ||
        errno == ENOENT) {
        return 0;
    }
    return errno;
}

bool name_taken(const folder_place& place, std::string_view name) {
    struct stat st {};
    try {
        return ::fstatat(static_cast<int>(place.directory.value), std::string(name).c_str(), &st,
                         AT_SYMLINK_NOFOLLOW) == 0;
    } catch (const std::bad_alloc&) {
        return true;  // taken, as far as this run can tell: nothing is done
    }
}

namespace {

// The errors of a file system that keeps no hard links.
bool is_no_links_error(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK ||
           error == EXDEV;
}

// The errors of a file system or kernel that cannot exchange two names.
bool is_no_exchange_error(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

std::string place_path(const std::string& directory, const char* name) {
    try {
        return directory + name;
    } catch (const std::bad_alloc&) {
        return name;
    }
}

replace_result outcome(replace_status status, step where = step::none, error_code error = 0) {
    replace_result result;
    result.status = status;
    result.error = failed_at(where, error);
    return result;
}

// The identity of a name in the directory, following a symbolic link as the
// folder's opening did. statx, which nothing else here calls, so that a test
// can fail these checks alone.
error_code identity_at(int directory, const char* name, file_identity& identity) {
    struct statx st {};
    if (::statx(directory, name, 0, STATX_BASIC_STATS, &st) != 0) return errno;
    identity = {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                st.stx_ino,
                static_cast<std::int64_t>(st.stx_size),
                std::int64_t{st.stx_mtime.tv_sec} * 1000000000 + st.stx_mtime.tv_nsec,
                static_cast<std::uint32_t>(st.stx_mode & 07777),
                st.stx_uid,
                st.stx_gid,
                std::int64_t{st.stx_ctime.tv_sec} * 1000000000 + st.stx_ctime.tv_nsec};
    return 0;
}

// What the folder was when it was loaded, checked where it is now. Moving a
// name sets the file's change time, so after a move only the inode, size and
// time of last write are compared; before any move, the change time too.
struct check_result {
    error_code error = 0;
    bool changed = false;
};

check_result check_folder(int directory, const char* name, const file_identity& source,
                          bool moved) {
    file_identity now;
    if (const error_code error = identity_at(directory, name, now)) {
        // The folder itself gone is a change; anything else is a failure.
        return error == ENOENT ? check_result{0, true} : check_result{error, false};
    }
    const bool same = same_file_state(now, source) && (moved || now.changed == source.changed);
    return {0, !same};
}

int exchange(int directory, const char* a, const char* b) {
    return ::renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int move_new(int directory, const char* from, const char* to) {
    return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Where a directory cannot be synced (some file systems say EINVAL or
// ENOTSUP), there is nothing more to be had.
int sync_directory(int directory) {
    if (::fsync(directory) == 0) return 0;
    return errno == EINVAL || errno == ENOTSUP || errno == EROFS ? 0 : errno;
}

// The replace by an exchange of the two names, where the file system has no
// hard links. EINVAL and its kin where it has no exchange either: then
// nothing was done.
replace_result replace_by_exchange(int directory, const char* folder, new_file& file,
                                   const char* backup, const file_identity& source) {
    const char* former = file.name.c_str();
    if (const int error = exchange(directory, former, folder)) {
        return outcome(replace_status::failed, step::exchange_names, error);
    }
    // The folder's name holds the sorted file now; a writer that opens it
    // from here on writes into that. One that had the folder open before
    // has written into the file that is checked here.
    auto put_back = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        if (const int undo = exchange(directory, former, folder)) {
            // The sorted file stays in the folder's place; the former folder
            // goes under the backup name, as the report then says, or stays
            // where it is, named in the report. Either way it is not removed
            // as the new file.
            result.status = replace_status::failed;
            if (!result.error) result.error = failed_at(step::exchange_names, undo);
            result.former_at = move_new(directory, former, backup) == 0
                                   ? place_path(file.directory, backup)
                                   : file.path;
            file.name.clear();
        }
        return result;
    };
    const check_result checked = check_folder(directory, former, source, true);
    if (checked.error != 0) {
        return put_back(replace_status::failed, step::check_folder, checked.error);
    }
    if (checked.changed) return put_back(replace_status::changed, step::none, 0);
    if (const int error = move_new(directory, former, backup)) {
        if (error == EEXIST) return put_back(replace_status::backup_taken, step::none, 0);
        return put_back(replace_status::failed, step::move_to_backup, error);
    }
    file.name.clear();  // the new file is the folder now; nothing is left to remove
    if (const int error = sync_directory(directory)) {
        // The names may not be on the disk as they are seen: the former
        // folder is put back, and the sorted file removed.
        replace_result result = outcome(replace_status::failed, step::sync_directory, error);
        if (exchange(directory, backup, folder) != 0) {
            result.former_at = place_path(file.directory, backup);
        } else {
            result.backup_left = ::unlinkat(directory, backup, 0) != 0;
            sync_directory(directory);
        }
        return result;
    }
    return {};
}

// The folder is linked to the backup name, or with `linked` cleared moved
// there (a file system without hard links), and the new file renamed over
// the folder's name; the former folder is then checked under the backup
// name and put back where it changed. So the former folder has the backup
// name before the folder's name changes, and a kill at any moment leaves it
// at one of the two.
replace_result replace_by_backup_name(int directory, const char* folder, new_file& file,
                                      const char* backup, const file_identity& source,
                                      bool linked) {
    const int naming = linked ? (::linkat(directory, folder, directory, backup, 0) == 0 ? 0 : errno)
                              : move_new(directory, folder, backup);
    if (naming == EEXIST) return outcome(replace_status::backup_taken);
    if (naming != 0) return outcome(replace_status::failed, step::link_backup, naming);
    auto undo = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        if (linked) {
            result.backup_left = ::unlinkat(directory, backup, 0) != 0;
        } else {
            result.folder_moved = ::renameat(directory, backup, directory, folder) != 0;
            if (result.folder_moved) result.status = replace_status::failed;
        }
        return result;
    };
    const check_result before = check_folder(directory, backup, source, true);
    if (before.error != 0) return undo(replace_status::failed, step::check_folder, before.error);
    if (before.changed) return undo(replace_status::changed, step::none, 0);
    if (::renameat(directory, file.name.c_str(), directory, folder) != 0) {
        return undo(replace_status::failed, step::replace_folder, errno);
    }
    file.name.clear();
    // From here on a failure puts the former folder back over the sorted one.
    auto put_back = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        if (::renameat(directory, backup, directory, folder) != 0) {
            result.status = replace_status::failed;
            if (!result.error) result.error = failed_at(step::replace_folder, errno);
            result.former_at = place_path(file.directory, backup);
        }
        return result;
    };
    // A write into the former folder between the check and the rename.
    const check_result after = check_folder(directory, backup, source, true);
    if (after.error != 0) return put_back(replace_status::failed, step::check_folder, after.error);
    if (after.changed) return put_back(replace_status::changed, step::none, 0);
    if (const int error = sync_directory(directory)) {
        return put_back(replace_status::failed, step::sync_directory, error);
    }
    return {};
}

}  // namespace

replace_result replace_keeping_backup(folder_place& place, new_file& file,
                                      std::string_view backup_name, const file_identity& source) {
    // The handler must neither remove the finished file nor report the folder
    // left unchanged while names are moved; from here on the run tells what
    // happened itself. Only this thread is left to take a signal.
    hold_interruptions();
    set_unfinished_file(nullptr);
    std::string backup;
    try {
        backup = backup_name;
    } catch (const std::bad_alloc&) {
        return outcome(replace_status::failed, step::none, ENOMEM);
    }
    const int directory = static_cast<int>(place.directory.value);
    const char* folder = place.name.c_str();
    // Nothing locks the folder: if another program has written to it since it
    // was loaded, replacing it would lose that.
    const check_result checked = check_folder(directory, folder, source, false);
    if (checked.error != 0) {
        return outcome(replace_status::failed, step::check_folder, checked.error);
    }
    if (checked.changed) return outcome(replace_status::changed);
    if (name_taken(place, backup)) return outcome(replace_status::backup_taken);
    // Where the file system has hard links, the backup name comes first. An
    // exchange of the names first would leave the former folder under the
    // new file's temporary name until it is renamed to the backup name, and
    // a kill -9 in between would leave it there.
    replace_result result =
        replace_by_backup_name(directory, folder, file, backup.c_str(), source, true);
    if (result.status != replace_status::failed || result.error.where != step::link_backup ||
        !is_no_links_error(result.error.code)) {
        return result;
    }
    result = replace_by_exchange(directory, folder, file, backup.c_str(), source);
    if (result.status == replace_status::failed && !result.folder_moved &&
        result.error.where == step::exchange_names && is_no_exchange_error(result.error.code) &&
        !file.name.empty()) {
        // Neither links nor an exchange: the folder is moved.
        result = replace_by_backup_name(directory, folder, file, backup.c_str(), source, false);
    }
    return result;
}

}  // namespace chronfold::platform
