// Reading the folder, the identity of files and writing the new file, on
// Linux.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/linux_system.h"
#include "platform/system.h"

namespace chronfold::platform {

namespace {

// Reads up to `count` bytes at `offset`, or at the file's offset where that is
// negative; fewer only at the end of the file. Returns the number read, or -1
// with errno set.
ssize_t read_fully(int fd, std::int64_t offset, char* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // Linux moves at most about 2 GiB per call; ask for no more.
        const std::size_t chunk = std::min<std::size_t>(count - done, std::size_t{1} << 30);
        const ssize_t n = offset < 0
                              ? ::read(fd, into + done, chunk)
                              : ::pread(fd, into + done, chunk,
                                        static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
        // A regular file reads short only at its end; read past the cache,
        // one more read from an offset off the alignment would fail instead
        // of saying so.
        if (static_cast<std::size_t>(n) < chunk) break;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

// "dir/" of "dir/name", "/" of "/name", nothing of "name".
std::string directory_prefix(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(path, slash + 1);
}

void close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

std::string_view name_in_directory(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

node_kind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return node_kind::directory;
    if (S_ISFIFO(mode)) return node_kind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return node_kind::device;
    if (S_ISSOCK(mode)) return node_kind::socket;
    return S_ISREG(mode) ? node_kind::regular : node_kind::other;
}

// A name that is not there, or whose directory is not, is missing; any other
// failure has a reason the user should see.
read_result opening_failure(int error) {
    if (error == ENOENT || error == ENOTDIR) return {read_status::missing, error};
    return {read_status::not_opened, error};
}

// Read access, not O_PATH: the directory is synced through it at the end.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// As many links as the kernel follows in one path.
constexpr int most_links = 40;

// The text of the symbolic link `name` in `directory`.
int read_link(int directory, const std::string& name, std::string& text) {
    for (std::size_t size = 256;; size *= 2) {
        text.resize(size);
        const ssize_t n = ::readlinkat(directory, name.c_str(), text.data(), size);
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < size) {
            text.resize(static_cast<std::size_t>(n));
            return 0;
        }
    }
}

// The absolute path of an open directory, with its separator, as the
// system tells it; false where it cannot (no /proc, a directory out of this
// process's reach).
bool path_of_directory(const owned_handle& directory, std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(directory.value);
    if (read_link(AT_FDCWD, self, path) != 0 || path.empty() || path[0] != '/') return false;
    if (path.back() != '/') path += '/';
    return true;
}

// Where a chain of links ends: the directory that holds the file, its path
// for reports and the file's name there.
struct link_end {
    owned_handle directory;  // not open while it is the folder's own
    std::string directory_path;
    std::string name;
};

// Follows the links from `place.name` one by one, each relative to the
// directory of the link before, to the name of a file that is no link.
// That must be the regular file `end`, which the kernel found at the end of
// the chain: a link changed meanwhile, or one of /proc whose text names no
// file, is `changed`, and nothing is followed.
read_result follow_links(const folder_place& place, const struct stat& end, link_end& found,
                         bool& changed) {
    changed = false;
    found.directory_path = place.directory_path;
    found.name = place.name;
    std::string text;
    for (int followed = 0;; ++followed) {
        const int directory = static_cast<int>(found.directory.open() ? found.directory.value
                                                                      : place.directory.value);
        struct stat st {};
        if (::fstatat(directory, found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return opening_failure(errno);
        }
        if (!S_ISLNK(st.st_mode)) {
            changed = st.st_dev != end.st_dev || st.st_ino != end.st_ino;
            return {};
        }
        if (followed == most_links) return {read_status::not_opened, ELOOP};
        if (const int error = read_link(directory, found.name, text)) return opening_failure(error);
        if (text.empty()) return {read_status::missing, ENOENT};
        const std::size_t slash = text.rfind('/');
        if (slash != std::string::npos) {
            const std::string directory_part = text.substr(0, slash + 1);
            const int fd = text[0] == '/'
                               ? ::open(directory_part.c_str(), directory_flags)
                               : ::openat(directory, directory_part.c_str(), directory_flags);
            if (fd < 0) return opening_failure(errno);
            found.directory = owned_handle(fd);
            found.directory_path =
                text[0] == '/' ? directory_part : found.directory_path + directory_part;
        }
        found.name = text.substr(slash == std::string::npos ? 0 : slash + 1);
        // "mail/" names a directory, never a file in it.
        if (found.name.empty()) return {read_status::not_a_file, 0, node_kind::directory};
    }
}

}  // namespace

read_result open_place(const char* path, folder_place& place) {
    if (const read_result named = name_place(path, place); named.status != read_status::opened) {
        return named;
    }
    const char* directory = place.directory_path.empty() ? "." : place.directory_path.c_str();
    const int fd = ::open(directory, directory_flags);
    if (fd < 0) return opening_failure(errno);
    place.directory = owned_handle(fd);
    // A symbolic link given as the folder stays as it is: the file it names
    // is sorted, in that file's own directory, and its backup goes beside it.
    // Anything else is for read_folder_file to open or to tell.
    struct stat st {};
    if (::fstatat(fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return {};
    }
    // Where another program changes a link of the chain meanwhile, it is
    // followed again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat end {};
        if (::fstatat(fd, place.name.c_str(), &end, 0) != 0) return opening_failure(errno);
        if (!S_ISREG(end.st_mode)) return {read_status::not_a_file, 0, kind_of(end.st_mode)};
        link_end found;
        bool changed = false;
        try {
            if (const read_result followed = follow_links(place, end, found, changed);
                followed.status != read_status::opened) {
                return followed;
            }
            if (changed) continue;
            // A link into another directory: reports name that directory by
            // its own path, not by the links' texts put end to end.
            std::string real;
            if (found.directory.open() && path_of_directory(found.directory, real)) {
                found.directory_path = std::move(real);
            }
            place.directory_path = std::move(found.directory_path);
            place.name = std::move(found.name);
        } catch (const std::bad_alloc&) {
            return {read_status::not_opened, ENOMEM};
        }
        if (found.directory.open()) place.directory = std::move(found.directory);
        return {};
    }
    return {read_status::not_opened, ESTALE};
}

read_result read_folder_file(folder_place& place, file_bytes& bytes, file_identity& identity) {
    // O_NONBLOCK keeps a FIFO or device from hanging the open; only regular
    // files go further.
    // O_NOFOLLOW: the file opened is the one at the name held, never one
    // that a link put at that name since reaches.
    const int fd = ::openat(static_cast<int>(place.directory.value), place.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        // A socket cannot be opened at all (ENXIO): what it is tells more
        // than that reason.
        struct stat named {};
        if (error == ENXIO &&
            ::fstatat(static_cast<int>(place.directory.value), place.name.c_str(), &named,
                      AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(named.st_mode)) {
            return {read_status::not_a_file, 0, node_kind::socket};
        }
        return opening_failure(error);
    }
    place.folder = owned_handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {read_status::not_opened, errno};
    if (!S_ISREG(st.st_mode)) return {read_status::not_a_file, 0, kind_of(st.st_mode)};
    identity = identity_of(st);

    // No length field can make the tool take more memory than the folder
    // itself: the bytes are the file's own pages, mapped without a copy, and
    // where the file cannot be mapped one buffer of its size.
    return hold_file_bytes(place.folder, identity.size, bytes);
}

const char* map_file(std::intptr_t handle, std::size_t size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, static_cast<int>(handle), 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<const char*>(mapped);
}

error_code open_uncached(const folder_place& place, const file_identity& source,
                         owned_handle& handle) {
    const int fd = ::openat(static_cast<int>(place.directory.value), place.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_DIRECT);
    if (fd < 0) return errno;
    owned_handle opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !same_file_state(identity_of(st), source)) return ESTALE;
    handle = std::move(opened);
    return 0;
}

error_code read_uncached(const owned_handle& handle, std::int64_t offset, char* into,
                         std::size_t size, std::size_t& got) {
    const ssize_t n = read_fully(static_cast<int>(handle.value), offset, into, size);
    got = n < 0 ? 0 : static_cast<std::size_t>(n);
    return n < 0 ? errno : 0;
}

void release_bytes(const file_bytes& bytes) {
    if (bytes.mapped) {
        ::munmap(const_cast<char*>(bytes.data), bytes.size);
    } else {
        std::free(const_cast<char*>(bytes.data));
    }
}

bool files_in_memory(const folder_place& place) {
    constexpr long tmpfs_magic = 0x01021994;
    constexpr long ramfs_magic = 0x858458f6;
    struct statfs about {};
    if (::fstatfs(static_cast<int>(place.folder.value), &about) != 0) return false;
    const auto type = static_cast<long>(about.f_type);
    return type == tmpfs_magic || type == ramfs_magic;
}

bool reserving_room_pays(const new_file& file) {
    constexpr long btrfs_magic = 0x9123683e;
    struct statfs about {};
    if (::fstatfs(fd_of(file), &about) == 0 && static_cast<long>(about.f_type) == btrfs_magic) {
        return false;
    }
    return true;
}

system_error set_file_size(const new_file& file, std::int64_t size) {
    return failed_at(step::write_new_file,
                     ::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0 ? errno : 0);
}

error_code reserve_room(const new_file& file, std::int64_t offset, std::int64_t size) {
    return ::fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, offset, size) != 0 ? errno : 0;
}

error_code write_some(std::intptr_t handle, std::int64_t offset, const char* bytes,
                      std::size_t size, std::size_t& written) {
    const int fd = static_cast<int>(handle);
    for (;;) {
        const ssize_t n = offset < 0 ? ::write(fd, bytes, size) : ::pwrite(fd, bytes, size, offset);
        if (n >= 0) {
            written = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

std::int64_t share_prefix(const new_file& file, const folder_place& place,
                          const file_identity& source, std::int64_t length) {
    const int from = static_cast<int>(place.folder.value);
    struct stat folder {};
    struct stat target {};
    if (::fstat(from, &folder) != 0 || ::fstat(fd_of(file), &target) != 0 ||
        !same_file_state(identity_of(folder), source) || target.st_blksize <= 0) {
        return 0;
    }
    // Extents are shared in whole blocks; the rest is copied.
    const std::int64_t aligned = length - length % target.st_blksize;
    file_clone_range range{};
    range.src_fd = from;
    range.src_length = static_cast<std::uint64_t>(aligned);
    // ext4 and tmpfs refuse (EOPNOTSUPP, EXDEV, EINVAL, ENOTTY): copied then.
    // Where the offset could not be moved, the bytes are written again over
    // the shared ones: the same bytes.
    if (aligned > 0 && ::ioctl(fd_of(file), FICLONERANGE, &range) == 0 &&
        ::lseek(fd_of(file), aligned, SEEK_SET) == aligned) {
        return aligned;
    }
    return 0;
}

void start_writeback(const new_file& file, std::int64_t offset, std::int64_t size) {
    // Where the file system cannot, the final fsync does it all.
    ::sync_file_range(fd_of(file), offset, size, SYNC_FILE_RANGE_WRITE);
}

void drop_written(const new_file& file, std::int64_t offset, std::int64_t size) {
    // Pages under writeback cannot be dropped; waiting for them first makes
    // the advice take.
    ::sync_file_range(
        fd_of(file), offset, size,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd_of(file), offset, size, POSIX_FADV_DONTNEED);
}

bool bypass_cache(const new_file& file) {
    // EINVAL where the file system has no direct reads and writes.
    const int flags = ::fcntl(fd_of(file), F_GETFL);
    return flags >= 0 && ::fcntl(fd_of(file), F_SETFL, flags | O_DIRECT) == 0;
}

error_code read_file_at(const owned_handle& handle, std::int64_t offset, char* into,
                        std::size_t size, std::size_t& got) {
    const ssize_t n = read_fully(static_cast<int>(handle.value), offset, into, size);
    got = n < 0 ? 0 : static_cast<std::size_t>(n);
    return n < 0 ? errno : 0;
}

void read_file_ahead(const owned_handle& handle, std::int64_t offset, std::uint64_t size) {
    if (size > 0) {
        ::posix_fadvise(static_cast<int>(handle.value), offset, static_cast<off_t>(size),
                        POSIX_FADV_WILLNEED);
    }
}

std::uint64_t free_room(const folder_place& place) {
    struct statvfs about {};
    if (::fstatvfs(static_cast<int>(place.directory.value), &about) != 0) return UINT64_MAX;
    return std::uint64_t{about.f_bavail} * about.f_frsize;
}

error_code identity_of_path(const char* path, file_identity& identity) {
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    identity = identity_of(st);
    return 0;
}
bool open_text_file(const char* path, std::size_t most, owned_handle& file) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    file = owned_handle(fd);
    // The kernel's own files (/proc, /sys) tell no size; they are read to
    // their end all the same, as far as `most`.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) <= most;
}

error_code read_some(std::intptr_t handle, char* into, std::size_t size, std::size_t& got) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle), into, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

}  // namespace chronfold::platform
