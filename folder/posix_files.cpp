// The folder module's system calls on Linux and other POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/falloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "folder/files.h"

namespace chronfold::files {

namespace {

file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::uint32_t>(st.st_mode & 07777),
            static_cast<std::uint32_t>(st.st_uid),
            static_cast<std::uint32_t>(st.st_gid)};
}

int fd_of(const new_file& file) { return static_cast<int>(file.handle); }

// Reads up to `count` bytes; fewer only at the end of the file. Returns the
// number read, or -1 with errno set.
ssize_t read_fully(int fd, char* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        // Linux moves at most about 2 GiB per call; ask for no more.
        const std::size_t chunk = std::min<std::size_t>(count - done, std::size_t{1} << 30);
        const ssize_t n = ::read(fd, into + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// "dir/" of "dir/name", "/" of "/name", nothing of "name".
std::string directory_prefix(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(path, slash + 1);
}

std::atomic<std::uint64_t> write_budget{UINT64_MAX};

// What the SIGBUS handler needs, set before the signal can come.
std::atomic<const std::string*> lost_bytes_report{nullptr};
std::atomic<const char*> unfinished_file{nullptr};

extern "C" void on_lost_bytes(int) {
    // Only async-signal-safe calls from here on.
    if (const char* path = unfinished_file.load()) ::unlink(path);
    if (const std::string* report = lost_bytes_report.load()) {
        const char* text = report->data();
        std::size_t left = report->size();
        while (left > 0) {
            const ssize_t n = ::write(1, text, left);
            if (n <= 0) break;
            text += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::_exit(1);
}

}  // namespace

const error_code no_memory = ENOMEM;

std::string error_text(error_code error) { return std::strerror(error); }

bool same_file_state(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.file_number == b.file_number && a.size == b.size &&
           a.modified == b.modified;
}

read_result read_folder_file(const char* path, file_bytes& bytes, file_identity& identity) {
    // O_NONBLOCK keeps a FIFO or device from hanging the open; only regular
    // files go further.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {read_status::missing, errno};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {read_status::missing, 0};
    }
    identity = identity_of(st);

    // No length field can make the tool take more memory than the folder
    // itself: the bytes are the file's own pages, mapped without a copy, and
    // where the file cannot be mapped one buffer of its size.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            ::close(fd);
            bytes = {static_cast<const char*>(mapped), size, true};
            return {};
        }
    }
    char* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) {
        ::close(fd);
        return {read_status::no_memory, 0};
    }
    const ssize_t got = read_fully(fd, copy, size);
    const int read_error = errno;
    ::close(fd);
    // A file that shrank meanwhile is taken as far as it goes; the identity
    // check before the replace notices the change.
    bytes = {copy, got < 0 ? 0 : static_cast<std::size_t>(got), false};
    if (got < 0) return {read_status::read_failed, read_error};
    return {};
}

void release_bytes(const file_bytes& bytes) {
    if (bytes.mapped) {
        ::munmap(const_cast<char*>(bytes.data), bytes.size);
    } else {
        std::free(const_cast<char*>(bytes.data));
    }
}

void prefetch_pages(const char* from, std::size_t size) {
#ifdef MADV_POPULATE_READ
    // Where the kernel cannot do this, the pages come in as they are read.
    // madvise wants a page-aligned start.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(start),
              size + (reinterpret_cast<std::uintptr_t>(from) - start), MADV_POPULATE_READ);
#else
    static_cast<void>(from);
    static_cast<void>(size);
#endif
}

error_code create_file_beside(const char* folder_path, new_file& file) {
    // mkostemps opens with O_CREAT | O_EXCL: it never goes through an
    // existing file or link.
    try {
        file.path = directory_prefix(folder_path) + "chronfold-XXXXXX.tmp";
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    const int fd = ::mkostemps(file.path.data(), 4, O_CLOEXEC);
    if (fd < 0) return errno;
    file.handle = fd;
    return 0;
}

error_code take_ownership_of(const new_file& file, const file_identity& source) {
    // Where the system refuses the owner, the file keeps this process's
    // owner, and its group where that is refused too.
    if (::fchown(fd_of(file), source.owner, source.group) != 0) {
        static_cast<void>(::fchown(fd_of(file), static_cast<uid_t>(-1), source.group));
    }
    // After fchown, since a change of owner clears the set-id bits.
    return ::fchmod(fd_of(file), source.mode & 07777) != 0 ? errno : 0;
}

error_code reserve_room(const new_file& file, std::int64_t offset, std::int64_t size) {
#ifdef FALLOC_FL_KEEP_SIZE
    return ::fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, offset, size) != 0 ? errno : 0;
#else
    static_cast<void>(file);
    static_cast<void>(offset);
    static_cast<void>(size);
    return EOPNOTSUPP;
#endif
}

error_code write_bytes(const new_file& file, const char* bytes, std::size_t size) {
    if (const std::uint64_t budget = write_budget.load(); budget != UINT64_MAX) {
        // Only tests set a budget, and one thread writes.
        if (size > budget) {
            write_budget.store(0);
            return ENOSPC;
        }
        write_budget.store(budget - size);
    }
    while (size > 0) {
        const ssize_t n =
            ::write(fd_of(file), bytes, std::min<std::size_t>(size, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write: the rest goes in the next call.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

error_code finish_file(new_file& file, const file_identity&) {
    const int fd = fd_of(file);
    file.handle = -1;
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    return ::close(fd) != 0 ? errno : 0;
}

void close_file(new_file& file) {
    if (file.handle < 0) return;
    ::close(fd_of(file));
    file.handle = -1;
}

error_code remove_file(const char* path) { return ::unlink(path) != 0 ? errno : 0; }

error_code identity_of_path(const char* path, file_identity& identity) {
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    identity = identity_of(st);
    return 0;
}

bool name_taken(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

backup_result keep_backup(const char* path, const char* backup_path) {
    if (::link(path, backup_path) == 0) return {backup_kind::linked, false, 0};
    const int link_error = errno;
    if (link_error == EEXIST) return {backup_kind::none, true, link_error};
    if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != ENOSYS &&
        link_error != EMLINK && link_error != EXDEV) {
        return {backup_kind::none, false, link_error};
    }
    if (::renameat2(AT_FDCWD, path, AT_FDCWD, backup_path, RENAME_NOREPLACE) == 0) {
        return {backup_kind::moved, false, 0};
    }
    return {backup_kind::none, errno == EEXIST, errno};
}

error_code undo_backup(const char* path, const char* backup_path, backup_kind made) {
    if (made == backup_kind::linked && ::unlink(backup_path) != 0) return errno;
    if (made == backup_kind::moved &&
        ::renameat2(AT_FDCWD, backup_path, AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
        return errno;
    }
    return 0;
}

error_code replace_file(const char* new_path, const char* path, const file_identity&, const char*) {
    return ::rename(new_path, path) != 0 ? errno : 0;
}

void sync_directory(const char* path) {
    const std::string prefix = directory_prefix(path);
    const int dir =
        ::open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

bool read_whole_file(const char* path, std::string& text) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    text.clear();
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

void report_lost_bytes_as(const std::string* report) {
    lost_bytes_report.store(report);
    struct sigaction action {};
    action.sa_handler = on_lost_bytes;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

void set_unfinished_file(const char* path) { unfinished_file.store(path); }

void fail_writes_after(std::uint64_t bytes) { write_budget.store(bytes); }

}  // namespace chronfold::files
