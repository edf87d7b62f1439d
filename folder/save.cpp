// Writing a reordered folder: a new file beside the folder, filled with the
// records in their new order, then put in the folder's place with the former
// file kept under the backup name.
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folder/folder.h"
#include "folder/internal.h"

namespace chronfold {

namespace {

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

}  // namespace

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
    if (target.fd >= 0) set_temporary_in_progress(target.path.c_str());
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
    set_temporary_in_progress(nullptr);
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
    set_temporary_in_progress(nullptr);
    // From here on the new file is closed; on failure only its name is left to remove.
    auto remove_temporary = [&](save_result result) {
        ::unlink(target.path.c_str());
        return result;
    };
    if (const int finish_error = finish_file(std::exchange(target.fd, -1))) {
        return remove_temporary({save_status::write_failed, finish_error});
    }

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
