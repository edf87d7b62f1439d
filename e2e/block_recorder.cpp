// block_recorder: serves one disk image as the file `disk` of a FUSE mount,
// for a loop device to sit on, and records every write, every zeroed range
// and every fsync that reaches it, in the order they arrive. The power-cut
// test replays prefixes of that record onto the image as it was.
//
//   block_recorder <image> <record> <mount-point>
//
// Runs in the foreground, one request at a time, until the mount point is
// unmounted. Each request is recorded before it is answered, and the file is
// opened for direct I/O, so that the record's order is the order the block
// device completed its writes and flushes in.
//
// The record is a sequence of entries: a header (kind, offset, length, each
// a little-endian 64-bit number) and, for a write, its bytes.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum entry_kind : std::uint64_t { write_entry = 1, zero_entry = 2, flush_entry = 3 };

struct recorder {
    int image = -1;
    int record = -1;
    off_t size = 0;
    bool failed = false;  // the record could not be written: every request fails from then on
};

recorder the_recorder;

constexpr const char* disk_path = "/disk";

bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Appends one entry; a record with a hole would replay states that never
// were, so a failure stops all further writes.
bool record_entry(entry_kind kind, std::uint64_t offset, std::uint64_t length, const char* bytes) {
    if (the_recorder.failed) return false;
    const std::uint64_t header[3] = {kind, offset, length};
    if (!write_all(the_recorder.record, reinterpret_cast<const char*>(header), sizeof header) ||
        (bytes != nullptr && !write_all(the_recorder.record, bytes, length))) {
        std::fprintf(stderr, "block_recorder: cannot write the record: %s\n", std::strerror(errno));
        the_recorder.failed = true;
        return false;
    }
    return true;
}

int get_attributes(const char* path, struct stat* about, fuse_file_info*) {
    std::memset(about, 0, sizeof *about);
    if (std::strcmp(path, "/") == 0) {
        about->st_mode = S_IFDIR | 0700;
        about->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, disk_path) != 0) return -ENOENT;
    about->st_mode = S_IFREG | 0600;
    about->st_nlink = 1;
    about->st_size = the_recorder.size;
    about->st_blksize = 4096;
    about->st_blocks = the_recorder.size / 512;
    return 0;
}

int read_directory(const char* path, void* into, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(into, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(into, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(into, disk_path + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open_disk(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, disk_path) != 0) return -ENOENT;
    // Past the kernel's page cache: each write of the loop device reaches
    // this program before the device sees it complete.
    file->direct_io = 1;
    file->keep_cache = 0;
    return 0;
}

int read_disk(const char*, char* bytes, std::size_t size, off_t offset, fuse_file_info*) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(the_recorder.image, bytes + done, size - done,
                                  offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
}

int write_disk(const char*, const char* bytes, std::size_t size, off_t offset, fuse_file_info*) {
    if (offset < 0 || offset + static_cast<off_t>(size) > the_recorder.size) return -ENOSPC;
    if (!record_entry(write_entry, static_cast<std::uint64_t>(offset), size, bytes)) return -EIO;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(the_recorder.image, bytes + done, size - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -EIO;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(size);
}

// A flush of the loop device arrives as an fsync of its file.
int sync_disk(const char*, int, fuse_file_info*) {
    if (!record_entry(flush_entry, 0, 0, nullptr)) return -EIO;
    return ::fdatasync(the_recorder.image) == 0 ? 0 : -errno;
}

// A discard or a write of zeroes arrives as a punched or zeroed range; after
// a power cut it reads as zeroes or as before, and zeroes are one of those.
int allocate_disk(const char*, int mode, off_t offset, off_t length, fuse_file_info*) {
    const int keep_size = FALLOC_FL_KEEP_SIZE;
    const bool punch = mode == (FALLOC_FL_PUNCH_HOLE | keep_size);
    const bool zero = (mode & ~keep_size) == FALLOC_FL_ZERO_RANGE;
    if (!punch && !zero) return -EOPNOTSUPP;
    if (offset < 0 || length <= 0 || offset + length > the_recorder.size) return -EINVAL;
    if (!record_entry(zero_entry, static_cast<std::uint64_t>(offset),
                      static_cast<std::uint64_t>(length), nullptr)) {
        return -EIO;
    }
    if (::fallocate(the_recorder.image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                    length) == 0) {
        return 0;
    }
    const std::vector<char> zeroes(1 << 16, 0);
    for (off_t at = offset; at < offset + length;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<off_t>(offset + length - at, 1 << 16));
        const ssize_t written = ::pwrite(the_recorder.image, zeroes.data(), n, at);
        if (written <= 0) return -EIO;
        at += written;
    }
    return 0;
}

void* start(fuse_conn_info* connection, fuse_config* config) {
    // A large write of the device arrives in pieces: a power cut can tear
    // it, and each piece is a place where the record can be cut.
    connection->max_write = 64 << 10;
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->attr_timeout = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Call: block_recorder <image> <record> <mount-point>\n");
        return 2;
    }
    the_recorder.image = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (the_recorder.image < 0) {
        std::fprintf(stderr, "block_recorder: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    struct stat about {};
    if (::fstat(the_recorder.image, &about) != 0) return 1;
    the_recorder.size = about.st_size;
    the_recorder.record =
        ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (the_recorder.record < 0) {
        std::fprintf(stderr, "block_recorder: cannot make %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    fuse_operations operations{};
    operations.init = start;
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_disk;
    operations.read = read_disk;
    operations.write = write_disk;
    operations.fsync = sync_disk;
    operations.fallocate = allocate_disk;
    // Foreground, one request at a time: the record keeps the order.
    std::string program = argv[0];
    std::string mount_point = argv[3];
    std::string foreground = "-f", single = "-s", option = "-o",
                options = "fsname=block_recorder,subtype=block_recorder";
    std::vector<char*> fuse_argv = {program.data(), foreground.data(), single.data(),
                                    option.data(),  options.data(),    mount_point.data()};
    return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
}
