// Loading a folder file into memory and replacing it with a reordered copy.
#include "folder/folder.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

namespace chronfold {

void folder_bytes_release::operator()(const char* bytes) const {
    if (mapped) {
        ::munmap(const_cast<char*>(bytes), size);
    } else {
        std::free(const_cast<char*>(bytes));
    }
}

namespace {

std::int32_t read_length_field(const char* field) {
    // Little-endian two's complement, whatever the host's byte order.
    const auto* b = reinterpret_cast<const unsigned char*>(field);
    const std::uint32_t raw = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                              std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return static_cast<std::int32_t>(raw);
}

file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode, st.st_uid, st.st_gid};
}

bool same_file_state(const file_identity& a, const file_identity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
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

int write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, std::min<std::size_t>(size, std::size_t{1} << 30));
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

std::string directory_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, slash);
}

// A new file in the folder's own directory, so that it can be renamed over
// the folder. mkostemps opens with O_CREAT | O_EXCL: it never goes through an
// existing file or link.
int create_temporary(const char* folder_path, save_target& temp) {
    temp.path = directory_of(folder_path) + "/chronfold-XXXXXX.tmp";
    temp.fd = ::mkostemps(temp.path.data(), 4, O_CLOEXEC);
    return temp.fd < 0 ? errno : 0;
}

// Gives the new file the folder's owner, group and permission bits. Only root
// may give a file away, and a user may set only a group of their own; where
// the system refuses, the file keeps this process's owner or group.
int copy_ownership(int fd, const file_identity& source) {
    if (::fchown(fd, source.owner, source.group) != 0) {
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), source.group));
    }
    // After fchown, since a change of owner clears the set-id bits.
    return ::fchmod(fd, source.mode & 07777) != 0 ? errno : 0;
}

int finish_file(int fd) {
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    return ::close(fd) != 0 ? errno : 0;
}

void sync_directory(const char* folder_path) {
    // The rename is durable once the directory is; a file system that cannot
    // sync a directory has nothing more to offer, and the rename has happened.
    const int dir = ::open(directory_of(folder_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

// Keeps the folder file under `backup_path` without replacing anything there.
// A hard link leaves the folder's name in place until the new file replaces
// it; where the file system has no hard links, the folder is moved instead.
enum class backup_kind { none, linked, moved };

int make_backup(const char* path, const char* backup_path, backup_kind& made) {
    made = backup_kind::none;
    if (::link(path, backup_path) == 0) {
        made = backup_kind::linked;
        return 0;
    }
    const int link_error = errno;
    if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != ENOSYS &&
        link_error != EMLINK && link_error != EXDEV) {
        return link_error;
    }
    if (::renameat2(AT_FDCWD, path, AT_FDCWD, backup_path, RENAME_NOREPLACE) == 0) {
        made = backup_kind::moved;
        return 0;
    }
    return errno;
}

void undo_backup(const char* path, const char* backup_path, backup_kind made) {
    if (made == backup_kind::linked) ::unlink(backup_path);
    if (made == backup_kind::moved) {
        ::renameat2(AT_FDCWD, backup_path, AT_FDCWD, path, RENAME_NOREPLACE);
    }
}

// Calls work(b) for every block number b below `blocks`, on this thread and
// up to seven more, each taking the next block until none is left.
template <typename block_work>
void for_each_block(std::size_t blocks, const block_work& work) {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t helpers =
        std::min<std::size_t>({cores > 1 ? cores - 1 : 0, 7, blocks > 0 ? blocks - 1 : 0});
    std::atomic<std::size_t> next{0};
    auto take_blocks = [&] {
        for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) work(b);
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(take_blocks);
    } catch (const std::exception&) {
        // No more threads to be had: the ones there are, and this one, do it all.
    }
    take_blocks();
    for (std::thread& t : threads) t.join();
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

// Fills the page tables of a mapping in the background, stretch by stretch
// from the start, a few threads at once, so that cutting the records close
// behind them seldom waits for a page fault. Setting `next` past the end
// stops them early.
std::vector<std::thread> start_filling(const char* bytes, std::size_t size,
                                       std::atomic<std::size_t>& next) {
    std::vector<std::thread> fillers;
#ifdef MADV_POPULATE_READ
    static constexpr std::size_t stretch = std::size_t{16} << 20;
    const std::size_t stretches = (size + stretch - 1) / stretch;
    auto fill = [bytes, size, stretches, &next] {
        for (std::size_t b; (b = next.fetch_add(1)) < stretches;) {
            // Where the kernel cannot do this, the pages come in as they are read.
            ::madvise(const_cast<char*>(bytes) + b * stretch, std::min(stretch, size - b * stretch),
                      MADV_POPULATE_READ);
        }
    };
    try {
        for (std::size_t i = 0; i < std::min<std::size_t>(3, stretches / 2); ++i)
            fillers.emplace_back(fill);
    } catch (const std::exception&) {
        // Fewer fillers, or none: the pages come in as they are read.
    }
#else
    static_cast<void>(bytes);
    static_cast<void>(size);
    static_cast<void>(next);
#endif
    return fillers;
}

}  // namespace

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

namespace {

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
    std::atomic<std::size_t> next_stretch{0};
    std::vector<std::thread> fillers;
    if (list.bytes.get_deleter().mapped) {
        fillers = start_filling(list.bytes.get(), list.byte_count, next_stretch);
    }
    const load_result result = cut_records(list.bytes.get(), list.byte_count, list);
    next_stretch.store(static_cast<std::size_t>(-1) / 2);
    for (std::thread& filler : fillers) filler.join();
    if (result.status == load_status::loaded && step != nullptr) run_step(list.messages, step);
    return result;
}

load_result load_folder(const char* path, message_step step, message_list& list) {
    const load_result opened = open_folder(path, list);
    if (opened.status != load_status::loaded) return opened;
    return read_records(list, step);
}

namespace {

// One write of the output: a long run of records straight from the file's
// bytes, or the records [first, last) gathered into a staging buffer.
struct output_piece {
    const char* direct = nullptr;
    std::size_t size = 0;
    std::size_t first = 0;
    std::size_t last = 0;
};

// Records in their new order lie all over the file's bytes. Handing the
// kernel a thousand small pieces per call copies at half the speed of a few
// large ones, so short records are gathered into staging buffers of a few MiB
// and go out in large sequential writes; long runs of records that lie back
// to back in the file (an ordered folder) go out straight from its bytes.
constexpr std::size_t staging_size = std::size_t{1} << 20;
constexpr std::size_t direct_size = std::size_t{256} << 10;

std::vector<output_piece> plan_output(const std::vector<folder_message>& messages) {
    std::vector<output_piece> plan;
    output_piece staged;
    auto close_staged = [&] {
        if (staged.size > 0) plan.push_back(staged);
        staged = {};
    };
    for (std::size_t next = 0; next < messages.size();) {
        const std::size_t first = next;
        const char* start = messages[next].text - 4;
        std::size_t size = 4 + static_cast<std::size_t>(messages[next].length);
        ++next;
        while (next < messages.size() && messages[next].text - 4 == start + size) {
            size += 4 + static_cast<std::size_t>(messages[next].length);
            ++next;
        }
        if (size >= direct_size) {
            close_staged();
            plan.push_back({start, size, first, next});
            continue;
        }
        if (staged.size + size > staging_size) close_staged();
        if (staged.size == 0) staged.first = first;
        staged.size += size;
        staged.last = next;
    }
    close_staged();
    return plan;
}

void gather(const std::vector<folder_message>& messages, const output_piece& piece, char* into) {
    for (std::size_t i = piece.first; i < piece.last; ++i) {
        const std::size_t size = 4 + static_cast<std::size_t>(messages[i].length);
        std::memcpy(into, messages[i].text - 4, size);
        into += size;
    }
}

}  // namespace

int write_records(int fd, const message_list& list) {
    // While this thread writes one staging buffer, helpers gather the next
    // ones. Gathering records from all over the folder runs slower than the
    // kernel's copy of a staging buffer into the file, so it takes a few.
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t gatherers = std::min<std::size_t>(cores > 1 ? cores - 1 : 0, 3);
    const std::size_t ring = 2 * gatherers + 2;
    const std::vector<folder_message>& messages = list.messages;
    std::vector<output_piece> plan;
    std::unique_ptr<char[]> staging;
    std::unique_ptr<std::atomic<std::size_t>[]> holds;  // the piece each buffer holds
    try {
        plan = plan_output(messages);
        staging.reset(new char[ring * staging_size]);
        holds.reset(new std::atomic<std::size_t>[ring]);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    constexpr std::size_t nothing = static_cast<std::size_t>(-1);
    for (std::size_t b = 0; b < ring; ++b) holds[b].store(nothing);
    auto buffer_of = [&](std::size_t k) { return staging.get() + k % ring * staging_size; };

    std::atomic<std::size_t> next_piece{0};  // the next piece to gather
    std::atomic<std::size_t> written{0};     // pieces written; a failure sets it to all
    auto gather_pieces = [&] {
        for (;;) {
            const std::size_t k = next_piece.fetch_add(1);
            if (k >= plan.size()) return;
            // Wait until piece k - ring, the last user of this buffer, is out.
            for (std::size_t w = written.load(); w + ring <= k; w = written.load()) written.wait(w);
            if (written.load() >= plan.size()) return;
            if (plan[k].direct == nullptr) gather(messages, plan[k], buffer_of(k));
            holds[k % ring].store(k);
            holds[k % ring].notify_one();
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 0; i < gatherers; ++i) helpers.emplace_back(gather_pieces);
    } catch (const std::exception&) {
        // Fewer helpers, or none: then each piece is gathered just before it is written.
    }

    int error = 0;
    for (std::size_t k = 0; k < plan.size() && error == 0; ++k) {
        if (!helpers.empty()) {
            std::atomic<std::size_t>& held = holds[k % ring];
            for (std::size_t h = held.load(); h != k; h = held.load()) held.wait(h);
        } else if (plan[k].direct == nullptr) {
            gather(messages, plan[k], buffer_of(k));
        }
        const char* bytes = plan[k].direct != nullptr ? plan[k].direct : buffer_of(k);
        error = write_all(fd, bytes, plan[k].size);
        written.store(error == 0 ? k + 1 : plan.size());
        written.notify_all();
    }
    for (std::thread& helper : helpers) helper.join();
    return error;
}

void prepare_save(const char* path, const message_list& list, save_target& target) {
    try {
        target.error = create_temporary(path, target);
    } catch (const std::bad_alloc&) {
        target.error = ENOMEM;
    }
    if (target.fd >= 0) temporary_in_progress.store(target.path.c_str());
    if (target.error == 0) target.error = copy_ownership(target.fd, list.source);
    if (target.error != 0) return;
    // Filling a file's pages costs about as much as copying into them. Done
    // from the start of the file onward, beside the cutting, sorting and
    // writing of the records, it leaves the writes mostly the copy. It is no
    // more than a head start and changes no byte: where the file system
    // cannot reserve room, or has none, the writes find out and report it.
    constexpr std::size_t worth_reserving = std::size_t{1} << 20;
    if (list.byte_count < worth_reserving) return;
    const int fd = target.fd;
    const auto size = static_cast<off_t>(list.byte_count);
    std::atomic<bool>& stop = target.stop_reserving;
    try {
        target.reserving = std::thread([fd, size, &stop] {
            constexpr off_t step = off_t{32} << 20;
            for (off_t at = 0; at < size && !stop.load(std::memory_order_relaxed); at += step) {
                if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, std::min(step, size - at)) != 0)
                    return;
            }
        });
    } catch (const std::exception&) {
        // No thread to be had: the writes fill the pages as they go.
    }
}

namespace {

void stop_reserving(save_target& target) {
    target.stop_reserving.store(true);
    if (target.reserving.joinable()) target.reserving.join();
}

}  // namespace

void abandon_save(save_target& target) {
    stop_reserving(target);
    if (target.fd >= 0) {
        ::close(target.fd);
        target.fd = -1;
        ::unlink(target.path.c_str());
    }
    temporary_in_progress.store(nullptr);
}

save_result save_folder(save_target& target, const char* path, const message_list& list,
                        const char* backup_path) {
    if (target.error != 0) {
        abandon_save(target);
        return {save_status::write_failed, target.error};
    }
    auto give_up = [&](save_result result) {
        abandon_save(target);
        return result;
    };
    const int error = write_records(target.fd, list);
    if (error != 0) return give_up({save_status::write_failed, error});
    stop_reserving(target);
    // The folder's bytes are not read after this.
    temporary_in_progress.store(nullptr);
    const int fd = std::exchange(target.fd, -1);
    if (const int finish_error = finish_file(fd)) {
        ::unlink(target.path.c_str());
        return {save_status::write_failed, finish_error};
    }
    auto remove_temporary = [&](save_result result) {
        ::unlink(target.path.c_str());
        return result;
    };

    // Nothing locks the folder: if another program has written to it since it
    // was loaded, replacing it would lose that.
    struct stat now {};
    if (::stat(path, &now) != 0 || !same_file_state(identity_of(now), list.source)) {
        return remove_temporary({save_status::changed, 0});
    }

    backup_kind made = backup_kind::none;
    if (const int backup_error = make_backup(path, backup_path, made)) {
        if (backup_error == EEXIST) return remove_temporary({save_status::backup_exists, 0});
        return remove_temporary({save_status::write_failed, backup_error});
    }
    if (::rename(target.path.c_str(), path) != 0) {
        const int rename_error = errno;
        undo_backup(path, backup_path, made);
        return remove_temporary({save_status::write_failed, rename_error});
    }
    sync_directory(path);
    return {};
}

save_result save_folder(const char* path, const message_list& list, const char* backup_path) {
    save_target target;
    prepare_save(path, list, target);
    return save_folder(target, path, list, backup_path);
}

}  // namespace chronfold
