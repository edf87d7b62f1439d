// The safe replace on Linux: the new file beside the folder, its owner and
// attributes, and the link, rename or exchange that puts it in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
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
#include "platform/linux_interruptions.h"
#include "platform/linux_system.h"
#include "platform/replace.h"
#include "platform/system.h"

namespace chronfold::platform {

namespace {

// The new file's mark (new_file_mark). Never copied from the folder or to
// it, and taken off the sorted folder once it is in place.
void mark_as_new_file(int fd) {
    // Where the file system keeps no such attributes, the file is unmarked,
    // and a later run names it instead of clearing it.
    ::fsetxattr(fd, new_file_mark, "1", 1, 0);
}

// A lock on the open file, held as long as it is open in this process: a
// later run that finds the new file left by this one can tell from it
// whether its run is still alive. Where the file system keeps no locks,
// that run names the file instead.
void hold_for_this_run(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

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
        if (named) {
            hold_for_this_run(anonymous);
            mark_as_new_file(anonymous);
        }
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
                hold_for_this_run(fd);
                mark_as_new_file(fd);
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

// The extended attributes of a file that this process can read, by name,
// in the order the system lists them. The label the system gives each file
// itself (security.selinux) is left out: a label copied by hand may be one
// this process is not allowed to give.
struct attribute {
    std::string name;
    std::string value;
    bool operator==(const attribute&) const = default;
};

error_code read_attributes(int fd, std::vector<attribute>& attributes) {
    attributes.clear();
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? 0 : errno;  // no attributes on this file system
        if (size == 0) return 0;
        try {
            names.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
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
        if (length == 0 || std::strcmp(name, "security.selinux") == 0 ||
            std::strcmp(name, new_file_mark) == 0) {
            continue;
        }
        ssize_t size = 0;
        for (;;) {
            size = ::fgetxattr(fd, name, nullptr, 0);
            if (size < 0) break;
            try {
                value.resize(static_cast<std::size_t>(size));
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
            size = ::fgetxattr(fd, name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0) {
            // Gone meanwhile, or not this process's to read: nothing to copy.
            if (errno == ENODATA || errno == EACCES || errno == EPERM) continue;
            return errno;
        }
        try {
            attributes.push_back({name, std::string(value.data(), static_cast<std::size_t>(size))});
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
    }
    return 0;
}

bool has_attribute(const std::vector<attribute>& attributes, const std::string& name) {
    for (const attribute& a : attributes) {
        if (a.name == name) return true;
    }
    return false;
}

// Gives the new file exactly the folder's extended attributes: user
// attributes, capabilities, and the access control list, which carries the
// named users' and groups' rights and the mask. What the new file got
// without asking (the directory's default access control list) and the
// folder lacks is taken away first, so that it never grants more.
error_code copy_attributes(int from, int to) {
    std::vector<attribute> wanted;
    std::vector<attribute> present;
    if (const error_code error = read_attributes(from, wanted)) return error;
    if (const error_code error = read_attributes(to, present)) return error;
    for (const attribute& a : present) {
        if (!has_attribute(wanted, a.name) && ::fremovexattr(to, a.name.c_str()) != 0 &&
            errno != ENODATA) {
            return errno;
        }
    }
    for (const attribute& a : wanted) {
        if (::fsetxattr(to, a.name.c_str(), a.value.data(), a.value.size(), 0) != 0) return errno;
    }
    return 0;
}

}  // namespace

namespace {

// The permission bits the new file gets. Where the folder's owner or group
// could not be kept (only root gives files away; a user sets only groups of
// their own; a set-group-id directory gives its group), the new file's own
// owner or group gets no more than the folder gave to others, and no set-id
// bit of it.
mode_t kept_mode(mode_t mode, bool owner_kept, bool group_kept) {
    const mode_t others = mode & 07;
    if (!owner_kept) mode = (mode & ~(S_ISUID | 0700)) | ((mode & 0700) & (others << 6));
    if (!group_kept) mode = (mode & ~(S_ISGID | 070)) | ((mode & 070) & (others << 3));
    return mode;
}

}  // namespace

system_error take_ownership_of(const new_file& file, const folder_place& place,
                               const file_identity& source) {
    const int fd = fd_of(file);
    // EPERM is the refusal; EINVAL an id that this system cannot map (a user
    // namespace); ENOSYS a file system that keeps no owners (FAT through
    // FUSE). Anything else is a failure of the file system.
    auto refused = [](int error) { return error == EPERM || error == EINVAL || error == ENOSYS; };
    if (::fchown(fd, source.owner, source.group) != 0) {
        if (!refused(errno)) return failed_at(step::set_owner, errno);
        if (::fchown(fd, static_cast<uid_t>(-1), source.group) != 0 && !refused(errno)) {
            return failed_at(step::set_owner, errno);
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed_at(step::set_owner, errno);
    // The attributes after the owner, since a change of owner takes a file's
    // capabilities away.
    if (const error_code error = copy_attributes(static_cast<int>(place.folder.value), fd)) {
        return failed_at(step::copy_attributes, error);
    }
    // The bits last: a change of owner clears the set-id bits, and they set
    // the access control list's mask as the folder's bits show it. A file
    // system without permission bits refuses with EPERM (vfat) or ENOSYS
    // (FAT through FUSE).
    const mode_t mode =
        kept_mode(source.mode & 07777, st.st_uid == source.owner, st.st_gid == source.group);
    if (::fchmod(fd, mode) != 0 && errno != EPERM && errno != ENOSYS) {
        return failed_at(step::set_owner, errno);
    }
    return {};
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
    // Some file systems (NFS) tell a failed write back only at the close. A
    // second descriptor keeps the file held for this run until it ends.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (::close(fd) != 0) {
        const int error = errno;
        if (held >= 0) ::close(held);
        return failed_at(step::sync_new_file, error);
    }
    if (held >= 0) file.handle = owned_handle(held);
    return {};
}

namespace {

// The identity of a name in the directory. The folder was opened without
// following a symbolic link, so a link put at one of its names since is a
// change, never the folder. statx, which nothing else here calls, so that a
// test can fail these checks alone.
error_code identity_at(int directory, const char* name, file_identity& identity) {
    if (const error_code seam = before_name_call(name_call::look, name)) return seam;
    struct statx st {};
    if (::statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) return errno;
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

bool same_node(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.file_number == b.file_number;
}

// A name of this run's own beside the folder that no run takes for a trace
// of its own: chronfold-XXXXXX`suffix`.
std::string own_name(const char* suffix) {
    std::string name = temporary_name();
    name.replace(name.size() - 4, 4, suffix);
    return name;
}

// What a name holds, as a way back must know before it moves or removes it.
enum class held_by { nothing, expected, other, unknown };

// What must be as expected besides the file itself: nothing, its size, or
// its size and time of last write. FAT through FUSE gives a file the time
// of its rename as its time of last write, so that there the size alone
// tells a write.
enum class unchanged_in { nothing, size, size_and_time };

// `error`, where given, gets the error of a look that failed (unknown).
// What a file of the identity `now` is to one that is to be `expected`.
held_by what_is_at(const file_identity& now, const file_identity& expected,
                   unchanged_in unchanged) {
    if (!same_node(now, expected)) return held_by::other;
    if (unchanged != unchanged_in::nothing && now.size != expected.size) return held_by::other;
    if (unchanged == unchanged_in::size_and_time && now.modified != expected.modified) {
        return held_by::other;
    }
    return held_by::expected;
}

held_by what_is_at(int directory, const char* name, const file_identity& expected,
                   unchanged_in unchanged, error_code* error = nullptr) {
    file_identity now;
    if (const error_code failed = identity_at(directory, name, now)) {
        if (failed == ENOENT) return held_by::nothing;
        if (error != nullptr) *error = failed;
        return held_by::unknown;
    }
    return what_is_at(now, expected, unchanged);
}

// The name `name` removed, whatever it holds: only after a look.
error_code remove_name(int directory, const char* name) {
    if (const error_code seam = before_name_call(name_call::remove, name)) return seam;
    return ::unlinkat(directory, name, 0) == 0 ? 0 : errno;
}

// What became of a name that was to be removed.
struct removal {
    error_code error = 0;  // a look, move or removal that failed; ENOENT: nothing was there
    bool other = false;    // it held something else, which stays
};

// Removes `name` only where it holds `expected` (unchanged since, where
// `unchanged`). Linux removes names, not files, and another program may put
// its own file at the name in any moment: the name is moved to one of this
// run's first, looked at there, and only then removed. What turns out to be
// something else goes back to `name`, or, where that was taken meanwhile,
// stays under this run's name, which `left_at` then gives.
removal remove_holding(int directory, const std::string& directory_path, const char* name,
                       const file_identity& expected, unchanged_in unchanged,
                       std::string& left_at) {
    // A look first: most times it tells, and another program's file is not
    // moved at all.
    error_code looked = 0;
    switch (what_is_at(directory, name, expected, unchanged, &looked)) {
        case held_by::nothing:
            return {ENOENT, false};
        case held_by::other:
            return {0, true};
        case held_by::unknown:
            return {looked, false};
        case held_by::expected:
            break;
    }
    std::string own;
    try {
        // Not a new file's name: a file left there is never taken for a trace.
        own = own_name(".look");
    } catch (const std::bad_alloc&) {
        return {ENOMEM, false};
    }
    if (const int error = move_to_free_name(directory, name, own.c_str())) return {error, false};
    removal result;
    switch (what_is_at(directory, own.c_str(), expected, unchanged, &looked)) {
        case held_by::expected:
            result.error = remove_name(directory, own.c_str());
            if (result.error == 0) return {};
            break;
        case held_by::nothing:
            return {ENOENT, false};
        case held_by::other:
            result.other = true;
            break;
        case held_by::unknown:
            result.error = looked;
            break;
    }
    if (move_to_free_name(directory, own.c_str(), name) != 0) left_at = directory_path + own;
    return result;
}

}  // namespace

error_code remove_new_file(new_file& file) {
    const int directory = static_cast<int>(file.directory_handle);
    struct stat held {};
    error_code error = 0;
    if (!file.handle.open() || ::fstat(fd_of(file), &held) != 0) {
        // Not held: by its name, as before it was ever finished.
        if (::unlinkat(directory, file.name.c_str(), 0) != 0 && errno != ENOENT) error = errno;
    } else {
        std::string left_at;
        const removal removed = remove_holding(directory, file.directory, file.name.c_str(),
                                               identity_of(held), unchanged_in::nothing, left_at);
        // Gone already, or another program's file at its name now: not this
        // run's to remove, and this file is gone with its handle.
        if (removed.error != ENOENT) error = removed.error;
    }
    close_file(file);
    return error;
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

// The times a check compares. Before any move, the time of last write and
// the change time; moving a name sets the change time, so after a move only
// the time of last write; and after a rename where the file system has
// neither links nor an exchange, neither: FAT through FUSE gives a file the
// time of its rename as its time of last write, so that there the size is
// what tells a write.
enum class times_compared { written_and_changed, written, none };

// What the folder was when it was loaded, checked where it is now: the same
// file, of the same size, with the same permission bits, owner and group,
// and the times `times`.
struct check_result {
    error_code error = 0;
    bool changed = false;
};

check_result check_folder(int directory, const char* name, const file_identity& source,
                          times_compared times) {
    file_identity now;
    if (const error_code error = identity_at(directory, name, now)) {
        // The folder itself gone is a change; anything else is a failure.
        return error == ENOENT ? check_result{0, true} : check_result{error, false};
    }
    // Where the times are not compared, the time of last write is taken as
    // it is now.
    file_identity expected = source;
    if (times == times_compared::none) expected.modified = now.modified;
    const bool same =
        same_file_state(now, expected) && now.mode == source.mode && now.owner == source.owner &&
        now.group == source.group &&
        (times != times_compared::written_and_changed || now.changed == source.changed);
    return {0, !same};
}

// The former folder, checked once its name has moved: as loaded, and with
// the extended attributes (the access control list among them) that the
// new file was given, `given`. `former` is the held folder. A change made
// to the new file once it has the folder's name is the user's to make.
check_result check_former(int directory, const char* name, const file_identity& source, int former,
                          const std::vector<attribute>& given,
                          times_compared times = times_compared::written) {
    const check_result checked = check_folder(directory, name, source, times);
    if (checked.error != 0 || checked.changed) return checked;
    std::vector<attribute> folder_has;
    if (const error_code error = read_attributes(former, folder_has)) return {error, false};
    return {0, folder_has != given};
}

int exchange(int directory, const char* a, const char* b) {
    if (const error_code seam = before_name_call(name_call::exchange, a)) return seam;
    return ::renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// A second name `to` of the file at `from`, never replacing anything.
int link_name(int directory, const char* from, const char* to) {
    if (const error_code seam = before_name_call(name_call::link, from)) return seam;
    return ::linkat(directory, from, directory, to, 0) == 0 ? 0 : errno;
}

// `from` renamed over whatever `to` holds.
int rename_over(int directory, const char* from, const char* to) {
    if (const error_code seam = before_name_call(name_call::rename, from)) return seam;
    return ::renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// The names a replace works with, all in the folder's directory.
struct replace_names {
    const folder_place* place = nullptr;
    int directory = -1;
    const char* folder = nullptr;
    const char* backup = nullptr;
    int former = -1;               // the folder as it was loaded, held open
    int replacement = -1;          // the new file
    std::vector<attribute> given;  // the new file's attributes, copied from the folder
    // The folder as loaded, with the change time that this run's own last
    // move of its names gave it: a change made after that move shows.
    file_identity expected;
    file_identity ours;  // the new file as finished
    // Whether a rename keeps a file's time of last write (not on FAT through
    // FUSE, where there are neither links nor an exchange).
    bool renames_keep_times = true;
};

// Notes the change time that a move of the former folder's names just gave
// it.
void note_own_move(replace_names& at) {
    struct stat st {};
    if (::fstat(at.former, &st) == 0) at.expected.changed = identity_of(st).changed;
}

// Whether the new file, held open, has no name left: another program
// renamed its own file over the new file's name, which the exchange that
// followed then put in the folder's place.
bool new_file_lost_its_name(const replace_names& at) {
    struct stat held {};
    return ::fstat(at.replacement, &held) == 0 && held.st_nlink == 0;
}

// What `name` holds: the former folder, the new file unchanged since it was
// finished (`unchanged`), or anything else.
held_by former_at_name(const replace_names& at, const char* name) {
    return what_is_at(at.directory, name, at.expected, unchanged_in::nothing);
}
// The new file as it was finished, as far as the file system tells.
unchanged_in as_finished(const replace_names& at) {
    return at.renames_keep_times ? unchanged_in::size_and_time : unchanged_in::size;
}
held_by ours_at_name(const replace_names& at, const char* name, bool unchanged = true) {
    return what_is_at(at.directory, name, at.ours,
                      unchanged ? as_finished(at) : unchanged_in::nothing);
}

// Whether `name` holds the new file, written to since it was finished: by
// another program, once it had the folder's name.
bool ours_written_to(const replace_names& at, const char* name) {
    file_identity now;
    return identity_at(at.directory, name, now) == 0 && same_node(now, at.ours) &&
           what_is_at(now, at.ours, as_finished(at)) != held_by::expected;
}

// A way back of the link: the backup name's link of the former folder goes,
// only where the name still holds the former folder. Another program's file
// there is its own, and stays.
void drop_backup_link(const replace_names& at, replace_result& result) {
    // The link names what the folder's name held at that moment: the former
    // folder, or a file another program saved there just before. Either way
    // it goes only as a second name of one of them.
    file_identity linked = at.expected;
    if (former_at_name(at, at.backup) != held_by::expected) {
        file_identity at_folder;
        file_identity at_backup;
        if (identity_at(at.directory, at.folder, at_folder) != 0 ||
            identity_at(at.directory, at.backup, at_backup) != 0 ||
            !same_node(at_folder, at_backup)) {
            return;
        }
        linked = at_folder;
    }
    std::string left_at;
    const removal removed = remove_holding(at.directory, at.place->directory_path, at.backup,
                                           linked, unchanged_in::nothing, left_at);
    if (!left_at.empty()) result.left.push_back(left_at);
    if (removed.error != 0 && removed.error != ENOENT) result.backup_left = true;
}

// The new file's former name, where it is a second name of the former
// folder that has the backup name too, once the new file has the folder's
// name: it goes, or the report names it.
void drop_second_name(const replace_names& at, new_file& file, replace_result& result) {
    if (file.name.empty()) return;
    std::string left_at;
    const removal removed =
        remove_holding(at.directory, at.place->directory_path, file.name.c_str(), at.expected,
                       unchanged_in::nothing, left_at);
    if (!left_at.empty()) {
        result.left.push_back(left_at);
    } else if (removed.other || (removed.error != 0 && removed.error != ENOENT)) {
        result.left.push_back(place_path(at.place->directory_path, file.name.c_str()));
    }
    file.name.clear();
}

// Where the new file has had the folder's name and was written to there, as
// the former folder was: neither goes back over the other. The former folder
// keeps the backup name, and the new file's former name, where it is a
// second name of it (`second_name`), goes.
replace_result keep_both(const replace_names& at, new_file& file, bool second_name) {
    replace_result result = outcome(replace_status::changed);
    if (second_name) drop_second_name(at, file, result);
    result.changed_former_at = place_path(at.place->directory_path, at.backup);
    file.name.clear();  // the new file is the folder's now
    return result;
}

// The former folder, whose last name another program took meanwhile,
// copied from the handle this run holds to a file of its own beside it, with
// its owner, bits and attributes, so that none of its bytes is lost. Returns
// that file's path, or nothing where it could not be made. It takes the
// name `wanted` where that is given and free, else one of this run's own.
std::string copy_former(const replace_names& at, const char* wanted = nullptr) {
    new_file copy;
    try {
        if (make_beside(*at.place, copy, O_WRONLY, true) != 0) return {};
        std::vector<char> buffer(std::size_t{1} << 20);
        bool copied = true;
        for (off_t offset = 0;;) {
            const ssize_t got = ::pread(at.former, buffer.data(), buffer.size(), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                copied = got == 0;
                break;
            }
            if (write_bytes(copy, buffer.data(), static_cast<std::size_t>(got))) {
                copied = false;
                break;
            }
            offset += got;
        }
        copied = copied && !take_ownership_of(copy, *at.place, at.expected) && !finish_file(copy);
        set_unfinished_file(nullptr);
        if (copied) {
            if (wanted != nullptr &&
                move_to_free_name(at.directory, copy.name.c_str(), wanted) == 0) {
                return place_path(at.place->directory_path, wanted);
            }
            const std::string name = own_name(".former");
            if (move_to_free_name(at.directory, copy.name.c_str(), name.c_str()) == 0) {
                return place_path(at.place->directory_path, name.c_str());
            }
            return copy.path;
        }
    } catch (const std::bad_alloc&) {
        set_unfinished_file(nullptr);
    }
    if (!copy.name.empty()) ::unlinkat(at.directory, copy.name.c_str(), 0);
    return {};
}

// The former folder, whose last name another program took or removed,
// kept under a name of its own from the handle this run holds, and the
// result that says where, or that it could not be kept.
void keep_former_from_handle(const replace_names& at, replace_result& result) {
    result.status = replace_status::changed;
    result.changed_former_at = copy_former(at);
    result.backup_replaced = result.changed_former_at.empty();
}

// The former folder's name of this run's own, once the backup name no
// longer holds it, moved to a name that no run takes for a trace. Returns
// where it is.
std::string keep_former_at_own_name(const replace_names& at, const char* name) {
    std::string kept;
    try {
        kept = own_name(".former");
    } catch (const std::bad_alloc&) {
        return place_path(at.place->directory_path, name);
    }
    const bool moved = move_to_free_name(at.directory, name, kept.c_str()) == 0;
    return place_path(at.place->directory_path, moved ? kept.c_str() : name);
}

// Taken back, once the sorted file has the folder's name and the former
// folder the backup name: the former folder exchanged back into its name,
// and the sorted file, under the backup name then, removed. Each only after
// a look at what the names hold: where the backup name no longer holds the
// former folder, or the folder's name no longer the sorted file as it was
// finished, moving them would lose another program's bytes.
replace_result take_back(const replace_names& at, new_file& file, replace_status status, step where,
                         error_code error) {
    const int directory = at.directory;
    replace_result result = outcome(status, where, error);
    const held_by backup = former_at_name(at, at.backup);
    const held_by folder = ours_at_name(at, at.folder);
    if (backup == held_by::unknown || folder == held_by::unknown) {
        // Nothing is moved that cannot be told: the sorted folder in its
        // place, the former one at the backup name.
        result.status = replace_status::failed;
        result.former_at = place_path(at.place->directory_path, at.backup);
        return result;
    }
    if (backup != held_by::expected) {
        // Another program took the backup name: the former folder has no
        // name left to go back from, and is kept under a new one.
        keep_former_from_handle(at, result);
        return result;
    }
    if (folder != held_by::expected) {
        if (ours_written_to(at, at.folder)) return keep_both(at, file, false);
        // Another program's save at the folder's name: it stays, and the
        // former folder at the backup name, named.
        result.status = replace_status::changed;
        result.backup_left = true;
        return result;
    }
    if (const int undo = exchange(directory, at.backup, at.folder)) {
        // Nothing moved: the sorted folder in its place, the former one at
        // the backup name.
        result.status = replace_status::failed;
        if (!result.error) result.error = failed_at(step::exchange_names, undo);
        result.former_at = place_path(at.place->directory_path, at.backup);
        return result;
    }
    // The sorted file is at the backup name now, and goes only as itself.
    std::string left_at;
    const removal removed = remove_holding(directory, at.place->directory_path, at.backup, at.ours,
                                           as_finished(at), left_at);
    if (!left_at.empty()) result.left.push_back(left_at);
    result.backup_left = removed.error != 0 && removed.error != ENOENT;
    sync_directory(directory);
    return result;
}

// The last steps of a replace whose names are in place, the sorted file at
// the folder's and the former folder at the backup name: the directory
// synced, and the former folder looked at once more. A write into it through
// a descriptor opened before the run, made after its check, would otherwise
// be in the backup only.
replace_result finish_exchanged(const replace_names& at, new_file& file,
                                const file_identity& source, times_compared times) {
    // The names may not be on the disk as they are seen.
    if (const int error = sync_directory(at.directory)) {
        return take_back(at, file, replace_status::failed, step::sync_directory, error);
    }
    const check_result last =
        check_former(at.directory, at.backup, source, at.former, at.given, times);
    if (last.error != 0) {
        return take_back(at, file, replace_status::failed, step::check_folder, last.error);
    }
    if (last.changed) return take_back(at, file, replace_status::changed, step::none, 0);
    return {};
}

// The replace where the file system has hard links and an exchange of two
// names. The folder is linked to the backup name and checked there; the new
// file's name and the folder's are exchanged, so that nothing another
// program has put at the folder's name meanwhile is ever replaced; what came
// out is checked to be the former folder, unchanged; and only then is its
// second name, the new file's former one, removed. A kill at any moment
// leaves the former folder at the folder's name or the backup name, at
// worst with a second name left over.
replace_result replace_by_link(replace_names& at, new_file& file) {
    const int directory = at.directory;
    if (const int error = link_name(directory, at.folder, at.backup)) {
        if (error == EEXIST) return outcome(replace_status::backup_taken);
        // Another program's save between the look and the link.
        if (error == ENOENT) return outcome(replace_status::changed);
        return outcome(replace_status::failed, step::link_backup, error);
    }
    note_own_move(at);
    auto unlink_backup = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        drop_backup_link(at, result);
        return result;
    };
    // The change time too: the one the link gave it.
    const check_result before =
        check_folder(directory, at.backup, at.expected, times_compared::written_and_changed);
    if (before.error != 0) {
        return unlink_backup(replace_status::failed, step::check_folder, before.error);
    }
    if (before.changed) return unlink_backup(replace_status::changed, step::none, 0);
    const char* former = file.name.c_str();
    std::string leftover;  // another program's file found on the way
    if (const int error = exchange(directory, former, at.folder)) {
        // The folder's name gone meanwhile is a change; a file system without
        // an exchange is the caller's to handle.
        if (error == ENOENT) return unlink_backup(replace_status::changed, step::none, 0);
        return unlink_backup(replace_status::failed, step::exchange_names, error);
    }
    note_own_move(at);
    if (new_file_lost_its_name(at)) {
        // Another program's file renamed over the new file's name before
        // the exchange took the folder's place with it. The names go back,
        // and that file stays at the name it took.
        replace_result result = outcome(replace_status::changed);
        if (exchange(directory, former, at.folder) == 0) {
            drop_backup_link(at, result);
            result.left.push_back(file.path);
            file.name.clear();
            return result;
        }
        result.taken_former_at = place_path(at.place->directory_path, at.backup);
        drop_second_name(at, file, result);
        return result;
    }
    // The folder's name holds the new file, and the new file's name what the
    // folder's held: the former folder, or a file another program saved
    // there after the link. Where it is not the former folder as loaded, the
    // names go back, and the link this run made goes.
    const check_result after = check_former(directory, former, at.expected, at.former, at.given,
                                            times_compared::written_and_changed);
    if (after.error != 0 || after.changed) {
        const replace_status status =
            after.changed ? replace_status::changed : replace_status::failed;
        // Written to at the folder's name already, the new file stays there.
        const held_by folder = ours_at_name(at, at.folder);
        if (folder == held_by::other && ours_written_to(at, at.folder)) {
            return keep_both(at, file, true);
        }
        if (const int undo =
                folder == held_by::expected ? exchange(directory, former, at.folder) : EBUSY) {
            // The sorted file stays in the folder's place, or another
            // program's save does. The former folder is at the backup name,
            // and its second name goes with the new file's; a file another
            // program saved stays where it is, named.
            replace_result result =
                outcome(replace_status::failed,
                        after.error != 0 ? step::check_folder : step::exchange_names,
                        after.error != 0 ? after.error : undo);
            if (former_at_name(at, former) == held_by::expected &&
                former_at_name(at, at.backup) == held_by::expected) {
                result.former_at = place_path(at.place->directory_path, at.backup);
                drop_second_name(at, file, result);
            } else {
                result.former_at = file.path;
                result.backup_left = true;
                file.name.clear();
            }
            return result;
        }
        return unlink_backup(status, after.error != 0 ? step::check_folder : step::none,
                             after.error);
    }
    // The new file's former name is a second name of the backup now, unless
    // another program took the backup name meanwhile: then it is the
    // former folder's last name, and is kept.
    error_code looked = 0;
    const held_by backup =
        what_is_at(directory, at.backup, at.expected, unchanged_in::nothing, &looked);
    if (backup == held_by::other || backup == held_by::nothing) {
        replace_result result = outcome(replace_status::changed);
        result.changed_former_at = keep_former_at_own_name(at, former);
        file.name.clear();
        sync_directory(directory);
        return result;
    }
    std::string left_at;
    const removal second = backup == held_by::unknown
                               ? removal{looked, false}
                               : remove_holding(directory, at.place->directory_path, former,
                                                at.expected, unchanged_in::nothing, left_at);
    if (!left_at.empty()) leftover = left_at;
    if (second.other) {
        // Another program's file under the new file's former name: it stays,
        // named.
        leftover = place_path(at.place->directory_path, former);
    } else if (second.error != 0 && second.error != ENOENT) {
        const step where = backup == held_by::unknown ? step::check_folder : step::replace_folder;
        replace_result result = outcome(replace_status::failed, where, second.error);
        if (!left_at.empty()) result.left.push_back(left_at);
        if (ours_at_name(at, at.folder) == held_by::expected &&
            exchange(directory, former, at.folder) == 0) {
            drop_backup_link(at, result);
            return result;
        }
        // The sorted folder stays in place, the former one at the backup
        // name; its second name is tried once more.
        result.former_at = place_path(at.place->directory_path, at.backup);
        drop_second_name(at, file, result);
        return result;
    }
    note_own_move(at);
    file.name.clear();
    replace_result result =
        finish_exchanged(at, file, at.expected, times_compared::written_and_changed);
    if (!leftover.empty()) result.left.push_back(leftover);
    return result;
}

// The replace where the file system has an exchange of two names but no
// hard links. The new file is given the backup name first and then
// exchanged with the folder's, so that the former folder goes straight to
// the backup name: a kill between the two leaves the folder as it was and
// the sorted file at the backup name, never the former folder at a name the
// user does not know. EINVAL and its kin where there is no exchange either:
// the new file gets its own name back, and nothing was done.
replace_result replace_by_exchange(replace_names& at, new_file& file, const file_identity& source) {
    const int directory = at.directory;
    at.renames_keep_times = false;  // no links: FAT through FUSE, maybe
    if (const int error = move_to_free_name(directory, file.name.c_str(), at.backup)) {
        if (error == EEXIST) return outcome(replace_status::backup_taken);
        return outcome(replace_status::failed, step::move_to_backup, error);
    }
    // The new file back at its own name, where the caller removes it; where
    // it cannot go back, the report names the backup as left.
    auto name_back = [&](replace_result result) {
        if (ours_at_name(at, at.backup) != held_by::expected ||
            move_to_free_name(directory, at.backup, file.name.c_str()) != 0) {
            result.backup_left = true;
            file.name.clear();
        } else if (ours_at_name(at, file.name.c_str()) == held_by::other) {
            // Another program's file took the backup name in the moment
            // between the look and the move: it goes back there, named, and
            // the new file it replaced is gone.
            if (move_to_free_name(directory, file.name.c_str(), at.backup) != 0) {
                result.left.push_back(file.path);
            } else {
                result.left.push_back(place_path(at.place->directory_path, at.backup));
            }
            file.name.clear();
        }
        return result;
    };
    if (const int error = exchange(directory, at.backup, at.folder)) {
        if (error == ENOENT) return name_back(outcome(replace_status::changed));
        return name_back(outcome(replace_status::failed, step::exchange_names, error));
    }
    if (new_file_lost_its_name(at)) {
        // Another program's file renamed over the backup name while the new
        // file waited there took the folder's place with the exchange. The
        // names go back, and that file stays at the backup name, named.
        replace_result result = outcome(replace_status::changed);
        if (exchange(directory, at.backup, at.folder) == 0) {
            result.left.push_back(place_path(at.place->directory_path, at.backup));
        } else {
            result.taken_former_at = place_path(at.place->directory_path, at.backup);
        }
        file.name.clear();
        return result;
    }
    // The folder's name holds the sorted file now, the backup name what the
    // folder's held: the former folder, or a file another program saved
    // there meanwhile. A writer that had the folder open before has written
    // into the file that is checked here.
    const check_result checked = check_former(directory, at.backup, source, at.former, at.given);
    if (checked.error != 0 || checked.changed) {
        replace_result result =
            outcome(checked.changed ? replace_status::changed : replace_status::failed,
                    checked.error != 0 ? step::check_folder : step::none, checked.error);
        // Written to at the folder's name already, the new file stays there.
        const held_by folder = ours_at_name(at, at.folder);
        if (folder == held_by::other && ours_written_to(at, at.folder)) {
            return keep_both(at, file, false);
        }
        // Without links the backup name is the former folder's only one.
        // Another program that removed it, or renamed its own file over it,
        // took the former folder's last name: it is kept from the handle
        // this run holds. A file there now may as well be a save over the
        // folder made just before the exchange (no look tells the two
        // apart), and goes back to the folder's name.
        const held_by backup = former_at_name(at, at.backup);
        if (folder == held_by::expected && backup == held_by::nothing) {
            keep_former_from_handle(at, result);
            file.name.clear();  // the sorted folder stays in its place
            return result;
        }
        if (const int undo =
                folder == held_by::expected ? exchange(directory, at.backup, at.folder) : EBUSY) {
            // The sorted file stays in the folder's place, what came out at
            // the backup name, as the report says.
            result.status = replace_status::failed;
            if (!result.error) result.error = failed_at(step::exchange_names, undo);
            result.former_at = place_path(file.directory, at.backup);
            file.name.clear();
            return result;
        }
        if (backup == held_by::other) {
            result.status = replace_status::changed;
            result.taken_former_at = copy_former(at);
        }
        return name_back(result);
    }
    note_own_move(at);
    file.name.clear();  // the new file is the folder now; nothing is left to remove
    return finish_exchanged(at, file, source, times_compared::written);
}

// Where the file system has no exchange: the folder is linked to the backup
// name, or with `linked` cleared moved there (no hard links either), and the
// new file renamed over the folder's name; the former folder is then checked
// under the backup name and put back where it changed. So the former folder
// has the backup name before the folder's name changes, and a kill at any
// moment leaves it at one of the two. A file that another program renames
// over the folder's name between the check and the rename is lost here;
// only an exchange can tell.
replace_result replace_by_backup_name(replace_names& at, new_file& file,
                                      const file_identity& source, bool linked) {
    const int directory = at.directory;
    at.renames_keep_times = linked;
    const int naming = linked ? link_name(directory, at.folder, at.backup)
                              : move_to_free_name(directory, at.folder, at.backup);
    if (naming == EEXIST) return outcome(replace_status::backup_taken);
    if (naming == ENOENT) return outcome(replace_status::changed);
    if (naming != 0) return outcome(replace_status::failed, step::link_backup, naming);
    auto undo = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        if (linked) {
            drop_backup_link(at, result);
        } else if (const held_by backup = former_at_name(at, at.backup);
                   backup == held_by::other || backup == held_by::nothing) {
            // The backup name, the former folder's only one while the
            // folder's own is free, holds another program's file or nothing:
            // a save over the folder made just before the move, which the
            // move took there, or a file put there since; no look tells the
            // two apart. What is there goes back to the folder's name, and
            // the former folder is kept from the handle this run holds, back
            // at its name where nothing took it.
            result.status = replace_status::changed;
            const bool back =
                backup == held_by::other && move_to_free_name(directory, at.backup, at.folder) == 0;
            if (backup == held_by::other && !back) {
                result.left.push_back(place_path(at.place->directory_path, at.backup));
            }
            const std::string copy = copy_former(at, back ? nullptr : at.folder);
            if (copy.empty()) {
                result.backup_replaced = true;
            } else if (copy != place_path(at.place->directory_path, at.folder)) {
                result.taken_former_at = copy;
            }
        } else {
            // Only the former folder goes back to its name, and only while
            // that name is free.
            const int back = former_at_name(at, at.backup) != held_by::expected
                                 ? EBUSY
                                 : move_to_free_name(directory, at.backup, at.folder);
            if (back == EEXIST && status == replace_status::changed) {
                result.taken_former_at = place_path(at.place->directory_path, at.backup);
            } else if (back != 0) {
                result.folder_moved = true;
                result.status = replace_status::failed;
            }
        }
        return result;
    };
    // Without links the folder was renamed, not linked.
    const times_compared times = linked ? times_compared::written : times_compared::none;
    const check_result before = check_folder(directory, at.backup, source, times);
    if (before.error != 0) return undo(replace_status::failed, step::check_folder, before.error);
    if (before.changed) return undo(replace_status::changed, step::none, 0);
    // Without links the folder's name is free now, and a file that appears
    // there is another program's: it is not replaced.
    const int renamed = linked ? rename_over(directory, file.name.c_str(), at.folder)
                               : move_to_free_name(directory, file.name.c_str(), at.folder);
    if (renamed == EEXIST && !linked) {
        // The other program's file keeps the folder's name; the former
        // folder stays under the backup name, now its only one, which the
        // report gives as its place, never as a leftover to remove.
        replace_result result = outcome(replace_status::changed);
        result.taken_former_at = place_path(at.place->directory_path, at.backup);
        return result;
    }
    if (renamed != 0) return undo(replace_status::failed, step::replace_folder, renamed);
    if (new_file_lost_its_name(at)) {
        // Another program's file renamed over the new file's name before the
        // rename took the folder's place with it: it goes back to that name,
        // and the former folder back to its own.
        replace_result result = outcome(replace_status::changed);
        const bool back = move_to_free_name(directory, at.folder, file.name.c_str()) == 0 &&
                          former_at_name(at, at.backup) == held_by::expected &&
                          move_to_free_name(directory, at.backup, at.folder) == 0;
        if (!back) result.taken_former_at = place_path(at.place->directory_path, at.backup);
        result.left.push_back(file.path);
        file.name.clear();
        return result;
    }
    file.name.clear();
    // From here on a failure puts the former folder back over the sorted one.
    auto put_back = [&](replace_status status, step where, error_code error) {
        replace_result result = outcome(status, where, error);
        // Over the sorted file only as it was finished, and only the former
        // folder: anything else there now is another program's.
        const held_by folder = ours_at_name(at, at.folder);
        if (folder == held_by::other && ours_written_to(at, at.folder)) {
            return keep_both(at, file, false);
        }
        const held_by backup = former_at_name(at, at.backup);
        if (folder == held_by::expected &&
            (backup == held_by::other || backup == held_by::nothing)) {
            // Another program took or removed the backup name, the former
            // folder's last one: it is kept from the handle this run holds.
            keep_former_from_handle(at, result);
            return result;
        }
        if (folder != held_by::expected || backup != held_by::expected) {
            result.status = replace_status::failed;
            if (!result.error) result.error = failed_at(step::replace_folder, EBUSY);
            result.former_at = place_path(file.directory, at.backup);
        } else if (const int error = rename_over(directory, at.backup, at.folder)) {
            result.status = replace_status::failed;
            if (!result.error) result.error = failed_at(step::replace_folder, error);
            result.former_at = place_path(file.directory, at.backup);
        }
        return result;
    };
    // A write into the former folder between the check and the rename.
    const check_result after =
        check_former(directory, at.backup, source, at.former, at.given, times);
    if (after.error != 0) return put_back(replace_status::failed, step::check_folder, after.error);
    if (after.changed) return put_back(replace_status::changed, step::none, 0);
    if (const int error = sync_directory(directory)) {
        return put_back(replace_status::failed, step::sync_directory, error);
    }
    return {};
}

}  // namespace

namespace {

// Whether the directory is served by a FUSE daemon, which is handed the
// flags of a rename and may ignore them.
bool served_by_fuse(int directory) {
    constexpr long fuse_magic = 0x65735546;
    struct statfs about {};
    return ::fstatfs(directory, &about) == 0 && about.f_type == fuse_magic;
}

// Whether an exchange of two names is seen to work in the directory: two
// empty files of this run's own are exchanged, and what each name holds
// afterwards is looked at. Some FUSE daemons answer an exchange with success
// and rename the first name over the second, which would lose the folder.
// The two files go again, each only while its name still holds it.
bool exchange_seen_to_work(const replace_names& at) {
    std::string names[2];
    file_identity made[2];
    int count = 0;
    try {
        for (; count < 2; ++count) {
            names[count] = temporary_name();
            const int fd = ::openat(at.directory, names[count].c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd < 0) break;
            ::close(fd);
            if (identity_at(at.directory, names[count].c_str(), made[count]) != 0) {
                ++count;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
    }
    bool works = false;
    if (count == 2 && exchange(at.directory, names[0].c_str(), names[1].c_str()) == 0) {
        works = what_is_at(at.directory, names[0].c_str(), made[1], unchanged_in::nothing) ==
                    held_by::expected &&
                what_is_at(at.directory, names[1].c_str(), made[0], unchanged_in::nothing) ==
                    held_by::expected;
    }
    for (int i = 0; i < count; ++i) {
        for (const file_identity& file : made) {
            std::string left_at;
            remove_holding(at.directory, at.place->directory_path, names[i].c_str(), file,
                           unchanged_in::nothing, left_at);
        }
    }
    return works;
}

// The replace by the first way the file system allows: link and exchange,
// link and rename, move and exchange, or move and rename. Where a FUSE
// daemon serves the directory, an exchange is used only once it has been
// seen to work there.
replace_result replace_by_strategy(replace_names& at, new_file& file, const file_identity& source) {
    // The link to the backup name failed for want of links: nothing was done.
    auto lacks_links = [](const replace_result& result) {
        return result.status == replace_status::failed && result.error.where == step::link_backup &&
               is_no_links_error(result.error.code);
    };
    if (served_by_fuse(at.directory) && !exchange_seen_to_work(at)) {
        replace_result result = replace_by_backup_name(at, file, source, true);
        return lacks_links(result) ? replace_by_backup_name(at, file, source, false) : result;
    }
    replace_result result = replace_by_link(at, file);
    const bool no_links = lacks_links(result);
    const bool no_exchange = result.status == replace_status::failed && !result.backup_left &&
                             result.error.where == step::exchange_names &&
                             is_no_exchange_error(result.error.code) && !file.name.empty();
    if (no_exchange) return replace_by_backup_name(at, file, source, true);
    if (!no_links) return result;
    result = replace_by_exchange(at, file, source);
    if (result.status == replace_status::failed && result.error.where == step::exchange_names &&
        is_no_exchange_error(result.error.code) && !file.name.empty()) {
        // Neither links nor an exchange: the folder is moved.
        result = replace_by_backup_name(at, file, source, false);
    }
    return result;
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
    replace_names at;
    at.directory = static_cast<int>(place.directory.value);
    at.folder = place.name.c_str();
    at.backup = backup.c_str();
    at.former = static_cast<int>(place.folder.value);
    at.place = &place;
    at.expected = source;
    // Nothing locks the folder: if another program has written to it since it
    // was loaded, replacing it would lose that.
    const check_result checked =
        check_folder(at.directory, at.folder, source, times_compared::written_and_changed);
    if (checked.error != 0) {
        return outcome(replace_status::failed, step::check_folder, checked.error);
    }
    if (checked.changed) return outcome(replace_status::changed);
    if (name_taken(place, backup)) return outcome(replace_status::backup_taken);
    // The new file, held for the comparison of its attributes with the
    // former folder's once the names have moved.
    const owned_handle replacement(
        ::openat(at.directory, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!replacement.open()) return outcome(replace_status::failed, step::check_folder, errno);
    at.replacement = static_cast<int>(replacement.value);
    if (const error_code error = read_attributes(at.replacement, at.given)) {
        return outcome(replace_status::failed, step::check_folder, error);
    }
    struct stat finished {};
    if (::fstat(at.replacement, &finished) != 0) {
        return outcome(replace_status::failed, step::check_folder, errno);
    }
    at.ours = identity_of(finished);
    // The name opened must still be the new file's, where a handle holds it:
    // another program's file renamed over it is not put in the folder's place.
    if (struct stat held{}; file.handle.open() && ::fstat(fd_of(file), &held) == 0 &&
                            (held.st_ino != finished.st_ino || held.st_dev != finished.st_dev)) {
        replace_result result = outcome(replace_status::failed, step::check_folder, EBUSY);
        result.left.push_back(file.path);
        file.name.clear();
        return result;
    }

    replace_result result = replace_by_strategy(at, file, source);
    // The sorted folder is the folder now, no run's new file.
    if (result.status == replace_status::replaced) ::fremovexattr(at.replacement, new_file_mark);
    return result;
}

}  // namespace chronfold::platform
