// The traces of an interrupted run on Linux: second names found by their
// inode, and new files whose run has ended found by their open file
// description lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux_system.h"
#include "platform/system.h"
#include "platform/traces.h"

namespace chronfold::platform {

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` where it still names the file `file`.
void remove_if_still(int directory, const char* name, const struct stat& file) {
    struct stat now {};
    if (::fstatat(directory, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, file)) {
        ::unlinkat(directory, name, 0);
    }
}

// Whether a living process holds a lock on the open file `fd`, as each run
// does on its new file; an error where the file system keeps no locks.
int held_by_a_run(int fd, bool& held) {
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return errno;
    held = probe.l_type != F_UNLCK;
    return 0;
}

// Whether a run marked the file as its new file (see make_beside).
bool marked_as_new_file(int fd) {
    char value[8];
    return ::fgetxattr(fd, new_file_mark, value, sizeof value) >= 0;
}

}  // namespace

bool lock_folder_for_this_run(const folder_place& place) {
    // flock, not a lock of fcntl's: it needs no write access, so a folder
    // that can only be read is locked too, and it belongs to the open file,
    // whatever name it was opened by. A run that was just killed lets go of
    // its lock a moment after it has ended, when the system releases its
    // files: a lock still held is tried again for that moment.
    for (int attempt = 0;; ++attempt) {
        if (::flock(static_cast<int>(place.folder.value), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) return true;  // no such locks here
        if (attempt == 50) return false;
        const struct timespec pause = {0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

std::vector<std::string> clear_traces(const folder_place& place, std::string_view backup_name,
                                      file_identity& source) {
    std::vector<std::string> left;
    try {
        const int directory = static_cast<int>(place.directory.value);
        const std::string backup(backup_name);
        struct stat folder {};
        struct stat old {};
        if (::fstat(static_cast<int>(place.folder.value), &folder) != 0) return left;
        bool have_backup = ::fstatat(directory, backup.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode);
        if (have_backup && same_inode(old, folder)) {
            remove_if_still(directory, backup.c_str(), old);
            have_backup = false;
            struct stat now {};
            if (::fstat(static_cast<int>(place.folder.value), &now) == 0 &&
                same_file_state(identity_of(now), source)) {
                source.changed = identity_of(now).changed;
            }
        }
        const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return left;
        DIR* entries = ::fdopendir(listing);
        if (entries == nullptr) {
            ::close(listing);
            return left;
        }
        while (const dirent* entry = ::readdir(entries)) {
            const char* name = entry->d_name;
            const bool look = is_look_name(name);
            if ((!is_new_file_name(name) && !look) || place.name == name || backup == name) {
                continue;
            }
            const int fd = ::openat(directory, name,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) continue;
            struct stat file {};
            bool removable = false;
            if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
                bool held = false;
                if ((have_backup && same_inode(file, old)) || (look && same_inode(file, folder))) {
                    removable = true;
                } else if (look) {
                    // Another program's file that a way back found: it stays.
                } else if (!marked_as_new_file(fd) || held_by_a_run(fd, held) != 0) {
                    // Only named like a run's new file, or no telling whether
                    // its run is alive.
                    left.push_back(place.directory_path + name);
                } else {
                    removable = !held;
                }
            }
            if (removable) remove_if_still(directory, name, file);
            ::close(fd);
        }
        ::closedir(entries);
    } catch (const std::exception&) {
        // Out of memory: what is left stays, unnamed; the run goes on.
    }
    return left;
}

std::vector<std::string> new_files_beside(const char* folder_path) {
    std::vector<std::string> found;
    try {
        const std::string directory = directory_prefix(folder_path);
        DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
        if (listing == nullptr) return found;
        while (const dirent* entry = ::readdir(listing)) {
            if (is_new_file_name(entry->d_name)) found.push_back(directory + entry->d_name);
        }
        ::closedir(listing);
    } catch (const std::exception&) {
        // Out of memory: nothing more is named.
    }
    return found;
}

}  // namespace chronfold::platform
