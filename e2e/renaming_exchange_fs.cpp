// renaming_exchange_fs: serves a directory through FUSE as some FUSE file
// systems do it: a rename asked to exchange two names renames the first over
// the second instead, and answers success; hard links are refused, as on
// FAT. Everything else passes through to the directory.
//
//   renaming_exchange_fs <directory> <mount-point>
//
// Runs in the foreground, one request at a time, until the mount point is
// unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Opened once in main before fuse_main; the path operations resolve against this descriptor, so
// they do not depend on the working directory.
int backing = -1;

// The path below the backing directory of a path of the mount.
const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// Turns the system calls' convention into FUSE's: a failure with ENOENT (2) becomes -2, while a
// byte count passes through. It reads errno, so no other call may come between.
int result(int answer) { return answer < 0 ? -errno : answer; }

int get_attributes(const char* path, struct stat* st, fuse_file_info*) {
    // The root "/" is looked up as "." and "/a/b" as "a/b"; a symbolic link is described itself,
    // not its target.
    return result(::fstatat(backing, relative(path), st, AT_SYMLINK_NOFOLLOW));
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    const int fd = ::openat(backing, relative(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    // On success the listing owns fd and closedir closes it; only on failure is fd closed by hand.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return -errno;
    }
    while (const dirent* entry = ::readdir(listing)) {
        // Offset 0 tells FUSE that the whole listing comes in one call, which is why the offset
        // parameter goes unused.
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    ::closedir(listing);
    return 0;
}

int open_file(const char* path, fuse_file_info* info) {
    const int fd = ::openat(backing, relative(path), info->flags & ~O_NOFOLLOW);
    if (fd < 0) return -errno;
    // The descriptor travels in fh to the read, write, sync and truncate operations, until
    // release_file closes it.
    info->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int create_file(const char* path, mode_t mode, fuse_file_info* info) {
    const int fd = ::openat(backing, relative(path), info->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    info->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int read_file(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* info) {
    // The count may be short, and is 0 at the end of the file; the offset is explicit, so no file
    // position is kept between requests.
    return result(static_cast<int>(::pread(static_cast<int>(info->fh), buffer, size, offset)));
}

int write_file(const char*, const char* buffer, std::size_t size, off_t offset,
               fuse_file_info* info) {
    return result(static_cast<int>(::pwrite(static_cast<int>(info->fh), buffer, size, offset)));
}

int release_file(const char*, fuse_file_info* info) {
    ::close(static_cast<int>(info->fh));
    return 0;
}

int sync_file(const char*, int, fuse_file_info* info) {
    // Without an open handle nothing is synced and the answer is success.
    return info == nullptr ? 0 : result(::fsync(static_cast<int>(info->fh)));
}

int truncate_file(const char* path, off_t size, fuse_file_info* info) {
    // An open handle is truncated directly; otherwise the file is opened just for this call.
    if (info != nullptr) return result(::ftruncate(static_cast<int>(info->fh), size));
    const int fd = ::openat(backing, relative(path), O_WRONLY);
    if (fd < 0) return -errno;
    // Taken before the close, which could change errno.
    const int answer = result(::ftruncate(fd, size));
    ::close(fd);
    return answer;
}

int remove_file(const char* path) { return result(::unlinkat(backing, relative(path), 0)); }

int make_directory(const char* path, mode_t mode) {
    return result(::mkdirat(backing, relative(path), mode));
}

int remove_directory(const char* path) {
    // AT_REMOVEDIR makes unlinkat act as rmdir, so a directory that is not empty is refused.
    return result(::unlinkat(backing, relative(path), AT_REMOVEDIR));
}

// The fault this file system is for: RENAME_EXCHANGE taken for a plain
// rename over the second name. A free name asked for is still honoured.
int rename_file(const char* from, const char* to, unsigned int flags) {
    if ((flags & RENAME_NOREPLACE) != 0) {
        struct stat st {};
        // Not following links makes a dangling link count as a taken name.
        if (::fstatat(backing, relative(to), &st, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
    }
    // The flags are not handed on: exchanging a and b leaves a's file under b, no a, and the
    // answer 0.
    return result(::renameat(backing, relative(from), backing, relative(to)));
}

int link_file(const char*, const char*) { return -EPERM; }

int change_mode(const char* path, mode_t mode, fuse_file_info*) {
    return result(::fchmodat(backing, relative(path), mode, 0));
}

int change_owner(const char* path, uid_t owner, gid_t group, fuse_file_info*) {
    // Changes a symbolic link's own owner, where change_mode follows the link.
    return result(::fchownat(backing, relative(path), owner, group, AT_SYMLINK_NOFOLLOW));
}

int set_times(const char* path, const timespec times[2], fuse_file_info*) {
    return result(::utimensat(backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

int file_system_state(const char*, struct statvfs* state) {
    // The path is ignored: the figures are those of the file system holding the backing directory.
    return result(::fstatvfs(backing, state));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: renaming_exchange_fs <directory> <mount-point>\n");
        return 2;
    }
    backing = ::open(argv[1], O_RDONLY | O_DIRECTORY);
    if (backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Operations not set below stay null, which FUSE takes as not provided.
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.create = create_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.release = release_file;
    operations.fsync = sync_file;
    operations.truncate = truncate_file;
    operations.unlink = remove_file;
    operations.mkdir = make_directory;
    operations.rmdir = remove_directory;
    operations.rename = rename_file;
    operations.link = link_file;
    operations.chmod = change_mode;
    operations.chown = change_owner;
    operations.utimens = set_times;
    operations.statfs = file_system_state;
    char program[] = "renaming_exchange_fs";
    char foreground[] = "-f";
    char single[] = "-s";
    char options_flag[] = "-o";
    // The kernel checks permissions by the modes get_attributes reports, and users other than the
    // mounting one may enter.
    char options[] = "default_permissions,allow_other";
    char* fuse_argv[] = {program, foreground, single, options_flag, options, argv[2], nullptr};
    // The count of 6 leaves out the closing null. The call returns after the unmount or on a
    // failed start, and its result is the exit status.
    return fuse_main(6, fuse_argv, &operations, nullptr);
}
