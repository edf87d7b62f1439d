// What the Linux files of the platform layer share among themselves. Not
// for use outside it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>

#include "platform/files.h"
#include "platform/name_seam.h"

namespace chronfold::platform {

inline file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::uint32_t>(st.st_mode & 07777),
            static_cast<std::uint32_t>(st.st_uid),
            static_cast<std::uint32_t>(st.st_gid),
            std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// The extended attribute that a run gives its new file, so that a later run
// can tell a file left by a killed run from another program's that only has
// a name like it: it clears the one and leaves the other.
inline constexpr const char new_file_mark[] = "user.chronfold.new-file";

inline int fd_of(const new_file& file) { return static_cast<int>(file.handle.value); }

// Moves a name to one that must be free, in one directory. Where the file
// system cannot be asked not to replace (exfat through FUSE), the name is
// looked at first: only another program that takes it within that moment
// is replaced.
inline int move_to_free_name(int directory, const char* from, const char* to) {
    if (const error_code seam = before_name_call(name_call::move, from)) return seam;
    if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::fstatat(directory, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(directory, from, directory, to) == 0 ? 0 : errno;
}

// Where a directory cannot be synced (some file systems say EINVAL or
// ENOTSUP), there is nothing more to be had.
inline int sync_directory(int directory) {
    if (const error_code seam = before_name_call(name_call::sync, ".")) return seam;
    if (::fsync(directory) == 0) return 0;
    return errno == EINVAL || errno == ENOTSUP || errno == EROFS ? 0 : errno;
}

}  // namespace chronfold::platform
