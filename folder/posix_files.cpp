// The folder module's system calls on Linux and other POSIX systems.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/falloc.h>
#include <linux/fs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folder/files.h"
#include "folder/system_files.h"

namespace chronfold::files {

namespace {

file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<std::uint32_t>(st.st_mode & 07777),
            static_cast<std::uint32_t>(st.st_uid),
            static_cast<std::uint32_t>(st.st_gid),
            std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

int fd_of(const new_file& file) { return static_cast<int>(file.handle); }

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

// "dir/" of "dir/name", "/" of "/name", nothing of "name".
std::string directory_prefix(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string() : std::string(path, slash + 1);
}

std::atomic<std::uint64_t> write_budget{UINT64_MAX};

// What the SIGBUS handler needs, set before the signal can come.
std::atomic<const std::string*> lost_bytes_report{nullptr};
// The unfinished file's name in its directory, and the directory.
std::atomic<const char*> unfinished_file{nullptr};
std::atomic<int> unfinished_directory{AT_FDCWD};
// The first thread that takes a signal ends the process; the others wait.
std::atomic<bool> ending{false};

std::atomic<const std::string*> interruption_report{nullptr};

// Only async-signal-safe calls: removes the unfinished file, prints the
// report and ends the process.
void end_with(const std::string* report) {
    // Several helper threads reading lost pages at once each take SIGBUS;
    // the report is printed once.
    if (ending.exchange(true)) {
        for (;;) ::pause();
    }
    if (const char* name = unfinished_file.load()) ::unlinkat(unfinished_directory.load(), name, 0);
    if (report != nullptr) {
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

extern "C" void on_lost_bytes(int) { end_with(lost_bytes_report.load()); }

extern "C" void on_interruption(int) { end_with(interruption_report.load()); }

sigset_t interruption_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Holds interruptions off this thread for a step that must not be cut in
// two (a file made and not yet known to the handler); gives back the mask
// to restore after it.
sigset_t hold_interruptions_for_now() {
    const sigset_t set = interruption_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &set, &before);
    return before;
}

void let_interruptions_in(const sigset_t& before) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// For good: the run then ends with its own report.
void hold_interruptions() {
    const sigset_t set = interruption_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string random_name() {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::string name = "chronfold-XXXXXX.tmp";
    for (std::size_t i = 10; i < 16; ++i) name[i] = letters[seed() % 62];
    return name;
}

}  // namespace

const error_code no_memory = ENOMEM;

std::string error_text(error_code error) { return std::strerror(error); }

namespace {

// The kernel's own files of memory figures are a few KiB.
constexpr std::size_t kernel_text_most = std::size_t{1} << 20;

// The number after `name` in text of "name value" lines (/proc/meminfo,
// a cgroup's memory.stat), or UINT64_MAX.
std::uint64_t field_value(const std::string& text, const char* name) {
    const std::size_t length = std::strlen(name);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, length, name) == 0 && at + length < end && text[at + length] == ' ') {
            return std::strtoull(text.c_str() + at + length + 1, nullptr, 10);
        }
        at = end + 1;
    }
    return UINT64_MAX;
}

std::uint64_t number_in_file(const std::string& path) {
    std::string text;
    if (!read_text_file(path.c_str(), kernel_text_most, text) || text.empty() || text[0] < '0' ||
        text[0] > '9') {
        return UINT64_MAX;  // missing, or "max"
    }
    return std::strtoull(text.c_str(), nullptr, 10);
}

// What the memory cgroup at `directory` leaves this process: its limit less
// its usage, where the pages of files count as free: the kernel reclaims
// them for the cgroup (an earlier run's, say), and counted as used they
// would make a run with a full cache take many more passes. Shared memory
// (tmpfs) is not among them. UINT64_MAX where it sets no limit.
std::uint64_t cgroup_room(const std::string& directory, const char* limit_name,
                          const char* usage_name, const char* stat_prefix) {
    const std::uint64_t limit = number_in_file(directory + limit_name);
    if (limit >= (std::uint64_t{1} << 62)) return UINT64_MAX;
    std::uint64_t used = number_in_file(directory + usage_name);
    if (used == UINT64_MAX) return UINT64_MAX;
    std::string stat;
    if (read_text_file((directory + "memory.stat").c_str(), kernel_text_most, stat)) {
        for (const char* list : {"inactive_file", "active_file"}) {
            const std::uint64_t pages =
                field_value(stat, (stat_prefix + std::string(list)).c_str());
            if (pages != UINT64_MAX) used -= std::min(used, pages);
        }
    }
    return limit - std::min(limit, used);
}

}  // namespace

std::uint64_t memory_available() {
    std::uint64_t available = UINT64_MAX;
    try {
        std::string text;
        if (read_text_file("/proc/meminfo", kernel_text_most, text)) {
            const std::uint64_t kib = field_value(text, "MemAvailable:");
            if (kib != UINT64_MAX) available = kib * 1024;
        }
        // The process's memory cgroup and every one above it may set a
        // limit: "N:memory:/path" in cgroup v1, "0::/path" in v2.
        if (!read_text_file("/proc/self/cgroup", kernel_text_most, text)) return available;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            std::string path = line.substr(second + 1);
            const bool v1 = controllers == "memory";
            if (!v1 && !controllers.empty()) continue;
            static const std::vector<std::string> v1_bases{"/sys/fs/cgroup/memory"};
            static const std::vector<std::string> v2_bases{"/sys/fs/cgroup",
                                                           "/sys/fs/cgroup/unified"};
            // The cgroup itself, then each one above it, up to the root.
            for (std::size_t cut = path.size(); cut != std::string::npos && cut > 0;
                 cut = path.rfind('/', cut - 1)) {
                const std::string level = path.substr(0, cut) + "/";
                for (const std::string& base : v1 ? v1_bases : v2_bases) {
                    const std::string directory = base + level;
                    available = std::min(
                        available, v1 ? cgroup_room(directory, "memory.limit_in_bytes",
                                                    "memory.usage_in_bytes", "total_")
                                      : cgroup_room(directory, "memory.max", "memory.current", ""));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // Without memory to read the limits, the system's figure stands.
    }
    return available;
}

unsigned usable_processors() {
    unsigned count = 0;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<unsigned>(CPU_COUNT(&set));
    }
    // cgroup v2: "max 100000", or the quota and the period in microseconds.
    if (const int fd = ::open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char text[64] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        long quota = 0, period = 0;
        if (n > 0 && std::sscanf(text, "%ld %ld", &quota, &period) == 2 && quota > 0 &&
            period > 0) {
            const auto allowed = static_cast<unsigned>((quota + period - 1) / period);
            if (count == 0 || allowed < count) count = allowed;
        }
    }
#endif
    if (count == 0) count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

void keep_off_this_processor(std::thread& helper) {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    const int here = ::sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof set, &set) != 0 ||
        !CPU_ISSET(here, &set) || CPU_COUNT(&set) < 2) {
        return;
    }
    CPU_CLR(here, &set);
    // A helper that has finished already, or a refusal, leaves things as they were.
    ::pthread_setaffinity_np(helper.native_handle(), sizeof set, &set);
#else
    static_cast<void>(helper);
#endif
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

}  // namespace

read_result open_place(const char* path, folder_place& place) {
    try {
        place.directory_path = directory_prefix(path);
        place.name = name_in_directory(path);
    } catch (const std::bad_alloc&) {
        return {read_status::not_opened, ENOMEM};
    }
    // "mail/" names a directory, never a file in it.
    if (place.name.empty()) return {read_status::not_a_file, 0, node_kind::directory};
    const char* directory = place.directory_path.empty() ? "." : place.directory_path.c_str();
    // Read access, not O_PATH: the directory is synced through it at the end.
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return opening_failure(errno);
    place.directory = owned_handle(fd);
    return {};
}

read_result read_folder_file(folder_place& place, file_bytes& bytes, file_identity& identity) {
    // O_NONBLOCK keeps a FIFO or device from hanging the open; only regular
    // files go further.
    const int fd = ::openat(static_cast<int>(place.directory.value), place.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return opening_failure(errno);
    place.folder = owned_handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {read_status::not_opened, errno};
    if (!S_ISREG(st.st_mode)) return {read_status::not_a_file, 0, kind_of(st.st_mode)};
    identity = identity_of(st);

    // No length field can make the tool take more memory than the folder
    // itself: the bytes are the file's own pages, mapped without a copy, and
    // where the file cannot be mapped one buffer of its size.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            bytes = {static_cast<const char*>(mapped), size, true};
            return {};
        }
    }
    char* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) return {read_status::no_memory, 0};
    const ssize_t got = read_fully(fd, 0, copy, size);
    const int read_error = errno;
    // A file that shrank meanwhile is taken as far as it goes; the identity
    // check at the replace notices the change.
    bytes = {copy, got < 0 ? 0 : static_cast<std::size_t>(got), false};
    if (got < 0) return {read_status::read_failed, read_error};
    return {};
}

error_code open_uncached(const folder_place& place, const file_identity& source,
                         std::intptr_t& handle) {
    const int fd = ::openat(static_cast<int>(place.directory.value), place.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_DIRECT);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !same_file_state(identity_of(st), source)) {
        ::close(fd);
        return ESTALE;
    }
    handle = fd;
    return 0;
}

error_code read_uncached(std::intptr_t handle, std::int64_t offset, char* into, std::size_t size,
                         std::size_t& got) {
    const ssize_t n = read_fully(static_cast<int>(handle), offset, into, size);
    got = n < 0 ? 0 : static_cast<std::size_t>(n);
    return n < 0 ? errno : 0;
}

void close_uncached(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

void release_bytes(const file_bytes& bytes) {
    if (bytes.mapped) {
        ::munmap(const_cast<char*>(bytes.data), bytes.size);
    } else {
        std::free(const_cast<char*>(bytes.data));
    }
}

namespace {

constexpr std::size_t large_page = std::size_t{2} << 20;

// Addresses rounded to a multiple of `unit`, a power of two.
std::uintptr_t down_to(std::uintptr_t at, std::size_t unit) {
    return at & ~std::uintptr_t{unit - 1};
}
std::uintptr_t up_to(std::uintptr_t at, std::size_t unit) { return down_to(at + unit - 1, unit); }

// Whole large pages, at least one.
std::size_t scratch_size(std::size_t size) {
    return up_to(std::max<std::size_t>(size, 1), large_page);
}

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// madvise wants a page-aligned start.
int advise(const char* from, std::size_t size, int advice) {
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t start = down_to(at, page_size());
    return ::madvise(reinterpret_cast<void*>(start), size + (at - start), advice);
}

}  // namespace

void* allocate_scratch(std::size_t size) {
    // Mapped with a large page's worth to spare, then trimmed to whole large
    // pages: the system backs only aligned ones with them.
    const std::size_t wanted = scratch_size(size);
    void* mapped = ::mmap(nullptr, wanted + large_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = up_to(at, large_page);
    if (start > at) ::munmap(mapped, start - at);
    // Less than a large page is cut off the front, so something is left at the end.
    ::munmap(reinterpret_cast<void*>(start + wanted), at + large_page - start);
    prefer_large_pages(reinterpret_cast<void*>(start), wanted);
    return reinterpret_cast<void*>(start);
}

void prefer_large_pages(void* from, std::size_t size) {
#ifdef MADV_HUGEPAGE
    // Only the whole large pages within; small pages where the system has
    // none to give.
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t start = up_to(at, large_page);
    const std::uintptr_t end = down_to(at + size, large_page);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    static_cast<void>(from);
    static_cast<void>(size);
#endif
}

void free_scratch(void* room, std::size_t size) {
    if (room != nullptr) ::munmap(room, scratch_size(size));
}

void prefetch_pages(const char* from, std::size_t size) {
#ifdef MADV_POPULATE_READ
    // Where the kernel cannot do this, the pages come in as they are read.
    advise(from, size, MADV_POPULATE_READ);
#else
    static_cast<void>(from);
    static_cast<void>(size);
#endif
}

void read_ahead(const char* from, std::size_t size) { advise(from, size, MADV_WILLNEED); }

bool mapped_bytes_in_memory(const char* from, std::size_t size) {
    // A page every 16 MiB, at most 64 of them: a sample of a large folder
    // costs a tenth of a millisecond; the whole of its residency costs 25.
    const std::size_t page = page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t start = down_to(at, page);
    const std::size_t pages = (up_to(at + size, page) - start) / page;
    const std::size_t samples = std::clamp<std::size_t>(pages / 4096, 1, 64);
    for (std::size_t i = 0; i < samples; ++i) {
        // The middles of equal shares of the pages.
        const std::size_t sampled = pages * (2 * i + 1) / (2 * samples);
        unsigned char resident = 0;
        if (::mincore(reinterpret_cast<void*>(start + sampled * page), 1, &resident) != 0 ||
            (resident & 1) == 0) {
            return false;
        }
    }
    return true;
}

void mark_pages_cold(const char* from, std::size_t size) {
    // Linux skips the promotion of pages unmapped from a mapping that was
    // declared random or sequential.
    advise(from, size, MADV_RANDOM);
}

void unmap_pages(const char* from, std::size_t size) {
    // Of a file mapping, MADV_DONTNEED drops only the page-table entries.
    advise(from, size, MADV_DONTNEED);
}

void release_pages(const char* from, std::size_t size) {
    // Left to the system's reclaim, unmapped pages of the folder compete
    // with the new file's unwritten ones, and the reclaim writes those out
    // early and reads them back for the next record: three times slower.
#ifdef MADV_PAGEOUT
    if (advise(from, size, MADV_PAGEOUT) == 0) return;
#endif
    // Before Linux 5.4: the pages are at least no longer this process's.
    advise(from, size, MADV_DONTNEED);
}

error_code create_file_beside(const folder_place& place, new_file& file) {
    try {
        file.directory = place.directory_path;
        file.path.clear();
        file.name.clear();
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    const int directory = static_cast<int>(place.directory.value);
    file.directory_handle = directory;
    // A file without a name: should the run end before it is finished, the
    // system takes it back, and nothing is left in the directory.
    const int anonymous = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (anonymous >= 0) {
        file.handle = anonymous;
        return 0;
    }
    // File systems without O_TMPFILE say EOPNOTSUPP; kernels without it, EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    // O_CREAT | O_EXCL never goes through an existing file or link.
    // Interruptions wait until the file is known.
    for (int attempt = 0;; ++attempt) {
        std::string name;
        std::string path;
        try {
            name = random_name();
            path = file.directory + name;
        } catch (const std::exception&) {
            return ENOMEM;
        }
        const sigset_t before = hold_interruptions_for_now();
        const int fd = ::openat(directory, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) {
            file.name = std::move(name);
            file.path = std::move(path);
            file.handle = fd;
            set_unfinished_file(&file);
        }
        let_interruptions_in(before);
        if (fd >= 0) return 0;
        if (error != EEXIST || attempt >= 100) return error;
    }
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

error_code take_ownership_of(const new_file& file, const folder_place& place,
                             const file_identity& source) {
    // EPERM is the refusal; EINVAL an id that this system cannot map (a user
    // namespace). Anything else is a failure of the file system.
    auto refused = [](int error) { return error == EPERM || error == EINVAL; };
    if (::fchown(fd_of(file), source.owner, source.group) != 0) {
        if (!refused(errno)) return errno;
        if (::fchown(fd_of(file), static_cast<uid_t>(-1), source.group) != 0 && !refused(errno)) {
            return errno;
        }
    }
    // After fchown, since a change of owner clears the set-id bits. A file
    // system without permission bits (vfat) refuses with EPERM.
    if (::fchmod(fd_of(file), source.mode & 07777) != 0 && errno != EPERM) return errno;
    return copy_attributes(static_cast<int>(place.folder.value), fd_of(file));
}

bool reserving_room_pays(const new_file& file) {
#ifdef __linux__
    constexpr long btrfs_magic = 0x9123683e;
    struct statfs about {};
    if (::fstatfs(fd_of(file), &about) == 0 && static_cast<long>(about.f_type) == btrfs_magic) {
        return false;
    }
#else
    static_cast<void>(file);
#endif
    return true;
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

namespace {

// Writes at `offset`, or at the file's offset where that is negative.
error_code write_all(const new_file& file, std::int64_t offset, const char* bytes,
                     std::size_t size) {
    if (const std::uint64_t budget = write_budget.load(); budget != UINT64_MAX) {
        // Only tests set a budget, and one thread writes.
        if (size > budget) {
            write_budget.store(0);
            return ENOSPC;
        }
        write_budget.store(budget - size);
    }
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size, std::size_t{1} << 30);
        const ssize_t n = offset < 0 ? ::write(fd_of(file), bytes, piece)
                                     : ::pwrite(fd_of(file), bytes, piece, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write: the rest goes in the next call.
        bytes += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0) offset += n;
    }
    return 0;
}

}  // namespace

error_code write_bytes(const new_file& file, const char* bytes, std::size_t size) {
    return write_all(file, -1, bytes, size);
}

error_code write_bytes_at(const new_file& file, std::int64_t offset, const char* bytes,
                          std::size_t size) {
    return write_all(file, offset, bytes, size);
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
#ifdef SYNC_FILE_RANGE_WRITE
    // Where the file system cannot, the final fsync does it all.
    ::sync_file_range(fd_of(file), offset, size, SYNC_FILE_RANGE_WRITE);
#else
    static_cast<void>(file);
    static_cast<void>(offset);
    static_cast<void>(size);
#endif
}

void drop_written(const new_file& file, std::int64_t offset, std::int64_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Pages under writeback cannot be dropped; waiting for them first makes
    // the advice take.
    ::sync_file_range(
        fd_of(file), offset, size,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#endif
    ::posix_fadvise(fd_of(file), offset, size, POSIX_FADV_DONTNEED);
}

error_code finish_file(new_file& file) {
    const int fd = fd_of(file);
    file.handle = -1;
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // A file made without a name gets one now that it is whole.
    for (int attempt = 0; file.name.empty(); ++attempt) {
        std::string name;
        std::string path;
        std::string self;
        try {
            name = random_name();
            path = file.directory + name;
            self = "/proc/self/fd/" + std::to_string(fd);
        } catch (const std::exception&) {
            ::close(fd);
            return ENOMEM;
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
            return error;
        }
    }
    return ::close(fd) != 0 ? errno : 0;
}

void close_file(new_file& file) {
    if (file.handle < 0) return;
    ::close(fd_of(file));
    file.handle = -1;
}

error_code remove_new_file(const new_file& file) {
    // Gone already is removed.
    if (::unlinkat(static_cast<int>(file.directory_handle), file.name.c_str(), 0) == 0 ||
        errno == ENOENT) {
        return 0;
    }
    return errno;
}

error_code identity_of_path(const char* path, file_identity& identity) {
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    identity = identity_of(st);
    return 0;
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

replace_result outcome(replace_status status, error_code error) {
    replace_result result;
    result.status = status;
    result.error = error;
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

// The replace by an exchange of the two names. EINVAL and its kin where the
// file system has no exchange: then nothing was done.
replace_result replace_by_exchange(int directory, const char* folder, new_file& file,
                                   const char* backup, const file_identity& source) {
    const char* former = file.name.c_str();
    if (const int error = exchange(directory, former, folder)) {
        return outcome(replace_status::failed, error);
    }
    // The folder's name holds the sorted file now; a writer that opens it
    // from here on writes into that. One that had the folder open before
    // has written into the file that is checked here.
    auto put_back = [&](replace_status status, error_code error) {
        replace_result result = outcome(status, error);
        if (const int undo = exchange(directory, former, folder)) {
            // The sorted file stays in the folder's place; the former folder
            // goes under the backup name, as the report then says, or stays
            // where it is, named in the report. Either way it is not removed
            // as the new file.
            result.status = replace_status::failed;
            if (result.error == 0) result.error = undo;
            result.former_at = move_new(directory, former, backup) == 0
                                   ? place_path(file.directory, backup)
                                   : file.path;
            file.name.clear();
        }
        return result;
    };
    const check_result checked = check_folder(directory, former, source, true);
    if (checked.error != 0) return put_back(replace_status::failed, checked.error);
    if (checked.changed) return put_back(replace_status::changed, 0);
    if (const int error = move_new(directory, former, backup)) {
        return put_back(error == EEXIST ? replace_status::backup_taken : replace_status::failed,
                        error == EEXIST ? 0 : error);
    }
    file.name.clear();  // the new file is the folder now; nothing is left to remove
    if (const int error = sync_directory(directory)) {
        // The names may not be on the disk as they are seen: the former
        // folder is put back, and the sorted file removed.
        replace_result result = outcome(replace_status::failed, error);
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

// Without an exchange: the folder is linked to the backup name, where the
// file system has hard links, or moved there, and the new file renamed over
// the folder's name; the former folder is then checked under the backup
// name and put back where it changed.
replace_result replace_without_exchange(int directory, const char* folder, new_file& file,
                                        const char* backup, const file_identity& source) {
    bool linked = true;
    if (::linkat(directory, folder, directory, backup, 0) != 0) {
        const int link_error = errno;
        if (link_error == EEXIST) return outcome(replace_status::backup_taken, 0);
        if (!is_no_links_error(link_error)) return outcome(replace_status::failed, link_error);
        const int error = move_new(directory, folder, backup);
        if (error == EEXIST) return outcome(replace_status::backup_taken, 0);
        if (error != 0) return outcome(replace_status::failed, error);
        linked = false;
    }
    auto undo = [&](replace_status status, error_code error) {
        replace_result result = outcome(status, error);
        if (linked) {
            result.backup_left = ::unlinkat(directory, backup, 0) != 0;
        } else {
            result.folder_moved = ::renameat(directory, backup, directory, folder) != 0;
            if (result.folder_moved) result.status = replace_status::failed;
        }
        return result;
    };
    const check_result before = check_folder(directory, backup, source, true);
    if (before.error != 0 || before.changed) {
        return undo(before.changed ? replace_status::changed : replace_status::failed,
                    before.error);
    }
    if (::renameat(directory, file.name.c_str(), directory, folder) != 0) {
        return undo(replace_status::failed, errno);
    }
    file.name.clear();
    // From here on a failure puts the former folder back over the sorted one.
    auto put_back = [&](replace_status status, error_code error) {
        replace_result result = outcome(status, error);
        if (::renameat(directory, backup, directory, folder) != 0) {
            result.status = replace_status::failed;
            if (result.error == 0) result.error = errno;
            result.former_at = place_path(file.directory, backup);
        }
        return result;
    };
    // A write into the former folder between the check and the rename.
    const check_result after = check_folder(directory, backup, source, true);
    if (after.error != 0) return put_back(replace_status::failed, after.error);
    if (after.changed) return put_back(replace_status::changed, 0);
    if (const int error = sync_directory(directory)) return put_back(replace_status::failed, error);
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
        return outcome(replace_status::failed, ENOMEM);
    }
    const int directory = static_cast<int>(place.directory.value);
    const char* folder = place.name.c_str();
    // Nothing locks the folder: if another program has written to it since it
    // was loaded, replacing it would lose that.
    const check_result checked = check_folder(directory, folder, source, false);
    if (checked.error != 0) return outcome(replace_status::failed, checked.error);
    if (checked.changed) return outcome(replace_status::changed, 0);
    if (name_taken(place, backup)) return outcome(replace_status::backup_taken, 0);
    replace_result result = replace_by_exchange(directory, folder, file, backup.c_str(), source);
    if (result.status == replace_status::failed && !result.folder_moved &&
        is_no_exchange_error(result.error) && !file.name.empty()) {
        result = replace_without_exchange(directory, folder, file, backup.c_str(), source);
    }
    return result;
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

bool settle_surroundings() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one that is missing.
        const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (null != fd) {
            if (null >= 0) ::close(null);
            return false;
        }
    }
    // Without these the system ends the process at the failed write, after
    // the new file has been made and before the run can clean up or report.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    return true;
}

void report_lost_bytes_as(const std::string* report) {
    lost_bytes_report.store(report);
    struct sigaction action {};
    action.sa_handler = on_lost_bytes;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

void set_unfinished_file(const new_file* file) {
    if (file == nullptr || file->name.empty()) {
        unfinished_file.store(nullptr);
        return;
    }
    unfinished_directory.store(static_cast<int>(file->directory_handle));
    unfinished_file.store(file->name.c_str());
}

void report_interruption_as(const std::string* report) {
    interruption_report.store(report);
    struct sigaction action {};
    action.sa_handler = on_interruption;
    // The other interruptions wait while one is handled.
    action.sa_mask = interruption_signals();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void fail_writes_after(std::uint64_t bytes) { write_budget.store(bytes); }

text_way write_text(std::intptr_t handle, std::string_view text) {
    const int fd = static_cast<int>(handle);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text_way::failed;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text_way::bytes;
}

std::intptr_t standard_output() { return STDOUT_FILENO; }

}  // namespace chronfold::files
