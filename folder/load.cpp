// Loading a folder file: getting hold of its bytes and cutting them into
// records. Also the handling of a folder cut short under a loaded list.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "folder/folder.h"
#include "folder/internal.h"

namespace chronfold {

void folder_bytes_release::operator()(const char* bytes) const {
    if (mapped) {
        ::munmap(const_cast<char*>(bytes), size);
    } else {
        std::free(const_cast<char*>(bytes));
    }
}

file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode, st.st_uid, st.st_gid};
}

bool same_file_state(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

namespace {

std::int32_t read_length_field(const char* field) {
    // Little-endian two's complement, whatever the host's byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(field);
    const std::uint32_t raw = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                              std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return static_cast<std::int32_t>(raw);
}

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

// What the SIGBUS handler needs, set before the signal can come.
std::atomic<const std::string*> lost_bytes_report{nullptr};
std::atomic<const char*> temporary_in_progress{nullptr};

extern "C" void on_lost_bytes(int) {
    // Only async-signal-safe calls from here on.
    if (const char* temp = temporary_in_progress.load()) ::unlink(temp);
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

// Calls work(b) for block numbers b taken in turn from `next`, until they
// reach `blocks`. Setting `next` to `blocks` makes it stop early.
template <typename block_work>
void take_blocks(std::size_t blocks, std::atomic<std::size_t>& next, const block_work& work) {
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) work(b);
}

// Up to `most` threads taking blocks as take_blocks does; fewer where the
// system has no more to give. `next` and `work` must outlive them.
template <typename block_work>
std::vector<std::thread> start_block_workers(std::size_t most, std::size_t blocks,
                                             std::atomic<std::size_t>& next,
                                             const block_work& work) {
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < most; ++i) {
            threads.emplace_back([blocks, &next, &work] { take_blocks(blocks, next, work); });
        }
    } catch (const std::exception&) {
        // No more threads to be had: the ones there are do it all.
    }
    return threads;
}

void join_all(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) t.join();
}

// Calls work(b) for every block number b below `blocks`, on this thread and
// up to seven more.
template <typename block_work>
void for_each_block(std::size_t blocks, const block_work& work) {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t helpers =
        std::min<std::size_t>({cores > 1 ? cores - 1 : 0, 7, blocks > 0 ? blocks - 1 : 0});
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads = start_block_workers(helpers, blocks, next, work);
    take_blocks(blocks, next, work);
    join_all(threads);
}

// The step is the costly part of loading, and each message's step is
// independent of the others, so large folders share it out among threads.
void run_step(std::vector<folder_message>& messages, message_step step) {
    constexpr std::size_t block = 8192;
    for_each_block((messages.size() + block - 1) / block, [&](std::size_t b) {
        const std::size_t last = std::min((b + 1) * block, messages.size());
        for (std::size_t i = b * block; i < last; ++i) {
            if (i + 4 < last) __builtin_prefetch(messages[i + 4].text);
            step(messages[i]);
        }
    });
}

// The page tables of a mapping are filled in stretches, in the background,
// so that cutting the records close behind seldom waits for a page fault.
constexpr std::size_t page_stretch = std::size_t{16} << 20;

void fill_page_tables(const char* bytes, std::size_t size, std::size_t stretch) {
#ifdef MADV_POPULATE_READ
    // Where the kernel cannot do this, the pages come in as they are read.
    ::madvise(const_cast<char*>(bytes) + stretch * page_stretch,
              std::min(page_stretch, size - stretch * page_stretch), MADV_POPULATE_READ);
#else
    static_cast<void>(bytes);
    static_cast<void>(size);
    static_cast<void>(stretch);
#endif
}

load_result cut_records(const char* bytes, std::size_t byte_count, message_list& list) {
    // Each length field tells where the next one is, so the walk waits on
    // memory at every record; asking for the bytes a little ahead in file
    // order lets the memory system fetch many of them at once.
    constexpr std::size_t fetch_ahead = std::size_t{16} << 10;
    try {
        // Room for records of half a KiB on average, so that a typical folder
        // never moves its records while they are cut. Untouched room costs
        // address space, not memory.
        list.messages.reserve(list.messages.size() + byte_count / 512);
    } catch (const std::bad_alloc&) {
        // The list grows as it goes instead.
    }
    std::size_t fetched = 0;
    std::size_t offset = 0;
    while (byte_count - offset >= 4) {
        for (const std::size_t until = std::min(byte_count, offset + fetch_ahead); fetched < until;
             fetched += 64) {
            __builtin_prefetch(bytes + fetched);
        }
        const std::size_t number = list.messages.size() + 1;
        const std::int32_t length = read_length_field(bytes + offset);
        const std::size_t left = byte_count - offset - 4;
        if (length < 0 || static_cast<std::size_t>(length) > left) {
            return {load_status::damaged, number, 0};
        }
        try {
            list.messages.push_back({0, length, bytes + offset + 4});
        } catch (const std::bad_alloc&) {
            return {load_status::grow_failed, number, 0};
        }
        offset += 4 + static_cast<std::size_t>(length);
    }
    return {};
}

}  // namespace

void set_temporary_in_progress(const char* path) { temporary_in_progress.store(path); }

void report_lost_bytes_as(std::string_view report) {
    // Two slots, so that the report the handler may be reading right now is
    // never the one being replaced.
    static std::string reports[2];
    static int current = 0;
    current ^= 1;
    reports[current] = report;
    lost_bytes_report.store(&reports[current]);
    struct sigaction action {};
    action.sa_handler = on_lost_bytes;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

load_result split_records(const char* bytes, std::size_t byte_count, message_step step,
                          message_list& list) {
    const load_result result = cut_records(bytes, byte_count, list);
    if (result.status == load_status::loaded && step != nullptr) run_step(list.messages, step);
    return result;
}

load_result open_folder(const char* path, message_list& list) {
    // O_NONBLOCK keeps a FIFO or device from hanging the open; only regular
    // files go further.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {load_status::open_failed, 0, errno};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {load_status::open_failed, 0, 0};
    }
    list.source = identity_of(st);

    // No length field can make the tool take more memory than the folder
    // itself: the bytes are the file's own pages, mapped without a copy, and
    // where the file cannot be mapped one buffer of its size.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            ::close(fd);
            list.bytes = {static_cast<const char*>(mapped), folder_bytes_release{size, true}};
            list.byte_count = size;
            return {};
        }
    }
    char* copy = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (copy == nullptr) {
        ::close(fd);
        return {load_status::buffer_failed, 1, 0};
    }
    list.bytes = {copy, folder_bytes_release{size, false}};
    const ssize_t got = read_fully(fd, copy, size);
    const int read_error = errno;
    ::close(fd);
    if (got < 0) return {load_status::read_failed, 0, read_error};
    // A file that shrank meanwhile is taken as far as it goes; the identity
    // check before the replace notices the change.
    list.byte_count = static_cast<std::size_t>(got);
    return {};
}

load_result read_records(message_list& list, message_step step) {
    const char* bytes = list.bytes.get();
    const std::size_t size = list.byte_count;
    const std::size_t stretches =
        list.bytes.get_deleter().mapped ? (size + page_stretch - 1) / page_stretch : 0;
    std::atomic<std::size_t> next_stretch{0};
    auto fill = [bytes, size](std::size_t stretch) { fill_page_tables(bytes, size, stretch); };
    std::vector<std::thread> fillers =
        start_block_workers(std::min<std::size_t>(3, stretches / 2), stretches, next_stretch, fill);
    const load_result result = cut_records(bytes, size, list);
    next_stretch.store(stretches);  // the rest is not needed now
    join_all(fillers);
    if (result.status == load_status::loaded && step != nullptr) run_step(list.messages, step);
    return result;
}

load_result load_folder(const char* path, message_step step, message_list& list) {
    const load_result opened = open_folder(path, list);
    if (opened.status != load_status::loaded) return opened;
    return read_records(list, step);
}
}  // namespace chronfold
