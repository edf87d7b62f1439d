// Writing a reordered folder: a new file beside the folder, filled with the
// records in their new order, then put in the folder's place with the former
// file kept under the backup name.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folder/folder.h"
#include "folder/plan.h"
#include "folder/record.h"
#include "folder/threads.h"
#include "platform/files.h"
#include "platform/interruptions.h"
#include "platform/memory.h"
#include "platform/processors.h"
#include "platform/replace.h"
#include "platform/write_behind.h"

namespace chronfold {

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
// kernel many small pieces per call copies slower than a few large ones
// (bench/RESULTS.md), so short records are gathered into staging buffers
// and go out in large sequential writes; long runs of records that lie back
// to back in the file (an ordered folder) go out straight from its bytes.
constexpr std::size_t largest_staging = std::size_t{1} << 20;
constexpr std::size_t direct_size = std::size_t{256} << 10;
// A run shorter than direct_size is gathered: it must fit a staging buffer.
constexpr std::size_t smallest_staging = direct_size;

// The staging buffers are fresh memory, and on a virtual machine a fresh
// page can cost more than copying a page's worth of records into it: a
// small folder gets small buffers.
std::size_t staging_size_for(std::size_t folder_bytes) {
    std::size_t size = largest_staging;
    while (size > smallest_staging && size * 32 > folder_bytes) size /= 2;
    return size;
}

// `skip` bytes at the start of the output are in the file already; they lie
// within the first run of records that follow each other in the file.
std::vector<output_piece> plan_output(const std::vector<folder_message>& messages, std::size_t skip,
                                      std::size_t staging_size) {
    std::vector<output_piece> plan;
    output_piece staged;
    auto close_staged = [&] {
        if (staged.size > 0) plan.push_back(staged);
        staged = {};
    };
    for (std::size_t next = 0; next < messages.size();) {
        const std::size_t first = next;
        const char* start = record_start(messages[next]);
        std::size_t size = record_size(messages[next]);
        ++next;
        while (next < messages.size() && record_start(messages[next]) == start + size) {
            size += record_size(messages[next]);
            ++next;
        }
        if (first == 0 && skip > 0) {
            // The rest of that run goes out straight from the file's bytes.
            if (skip < size) plan.push_back({start + skip, size - skip, first, next});
            continue;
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
    // Records in their new order lie far apart, so each one's first bytes
    // are a wait on memory; asked for eight records ahead, they are mostly
    // there when the copy comes to them.
    constexpr std::size_t ahead = 8;
    for (std::size_t i = piece.first; i < piece.last; ++i) {
        if (i + ahead < piece.last) __builtin_prefetch(record_start(messages[i + ahead]));
        const std::size_t size = record_size(messages[i]);
        std::memcpy(into, record_start(messages[i]), size);
        into += size;
    }
}

}  // namespace

std::size_t leading_bytes_written(const message_list& list, std::size_t lead) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(lead, list.early_written));
}

std::size_t leading_run_bytes(const message_list& list) {
    const std::vector<folder_message>& messages = list.messages;
    const char* at = list.bytes.get();
    std::size_t i = 0;
    for (; i < messages.size() && record_start(messages[i]) == at; ++i) {
        at += record_size(messages[i]);
    }
    return static_cast<std::size_t>(at - list.bytes.get());
}

namespace {

// The staging buffers of write_records, a ring of them: piece k of the plan
// is gathered into buffer k % size while the pieces before it are written.
// A hand-off of its own, for speed: the gatherers take the pieces one after
// another from a counter, each as soon as its buffer is free, while the
// writer writes. As work_helper turns, handed out by the writer between its
// writes, the gatherer waited for the writer, and a 1 GB shuffled folder
// took an eighth longer on two processors (bench/RESULTS.md). A mutex and a
// condition variable, not atomic waits: those can miss a wake-up in the
// standard library of some systems (mingw's among them).
struct staging_ring {
    const std::vector<folder_message>* messages = nullptr;
    const std::vector<output_piece>* plan = nullptr;
    std::size_t buffers = 0;
    std::size_t buffer_size = 0;
    platform::scratch_room staging;
    std::vector<std::size_t> holds;  // the piece each buffer holds
    std::mutex lock;
    std::condition_variable changed;
    std::size_t written = 0;                 // pieces written; a failure sets it to all
    std::atomic<std::size_t> next_piece{0};  // the next piece to gather

    char* buffer_of(std::size_t k) const {
        return static_cast<char*>(staging.get()) + k % buffers * buffer_size;
    }
};

// Fresh memory, in large pages where the system has them: small ones cost a
// fault each. False without memory for it.
bool make_ring(staging_ring& ring, const std::vector<folder_message>& messages,
               const std::vector<output_piece>& plan, std::size_t buffers,
               std::size_t buffer_size) {
    ring.messages = &messages;
    ring.plan = &plan;
    ring.buffers = buffers;
    ring.buffer_size = buffer_size;
    ring.staging = platform::take_scratch(buffers * buffer_size);
    constexpr std::size_t nothing = static_cast<std::size_t>(-1);
    try {
        ring.holds.assign(buffers, nothing);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return ring.staging != nullptr;
}

void gather_piece(staging_ring& ring, std::size_t k) {
    const output_piece& piece = (*ring.plan)[k];
    if (piece.direct == nullptr) gather(*ring.messages, piece, ring.buffer_of(k));
}

// A helper's work: the pieces in turn, each once its buffer is free.
void gather_pieces(staging_ring& ring) {
    const std::size_t pieces = ring.plan->size();
    for (;;) {
        const std::size_t k = ring.next_piece.fetch_add(1);
        if (k >= pieces) return;
        {
            // Wait until piece k - buffers, the last user of this buffer, is out.
            std::unique_lock<std::mutex> held(ring.lock);
            ring.changed.wait(held, [&] { return ring.written + ring.buffers > k; });
            if (ring.written >= pieces) return;
        }
        gather_piece(ring, k);
        {
            const std::lock_guard<std::mutex> held(ring.lock);
            ring.holds[k % ring.buffers] = k;
        }
        ring.changed.notify_all();
    }
}

// The writer's wait for piece k. Rather than wait, it gathers a piece that
// no helper has taken yet, one whose buffer is free: pieces below k are
// written, so those below k + buffers are. (On two processors one helper
// gathers slower than the writer writes.)
void wait_for_piece(staging_ring& ring, std::size_t k) {
    std::unique_lock<std::mutex> held(ring.lock);
    while (ring.holds[k % ring.buffers] != k) {
        std::size_t j = ring.next_piece.load();
        if (j >= std::min(ring.plan->size(), k + ring.buffers)) {
            ring.changed.wait(held);
            continue;
        }
        if (!ring.next_piece.compare_exchange_strong(j, j + 1)) continue;
        held.unlock();
        gather_piece(ring, j);
        held.lock();
        ring.holds[j % ring.buffers] = j;
    }
}

void piece_written(staging_ring& ring, std::size_t k, bool failed) {
    {
        const std::lock_guard<std::mutex> held(ring.lock);
        ring.written = failed ? ring.plan->size() : k + 1;
    }
    ring.changed.notify_all();
}

}  // namespace

platform::system_error write_records(const platform::new_file& file, const message_list& list,
                                     std::size_t skip) {
    // While this thread writes one staging buffer, helpers gather the next
    // ones. Gathering records from all over the folder runs slower than the
    // kernel's copy of a staging buffer into the file, so it takes a few.
    const std::vector<folder_message>& messages = list.messages;
    const std::size_t staging_size = staging_size_for(list.byte_count);
    std::vector<output_piece> plan;
    try {
        plan = plan_output(messages, skip, staging_size);
    } catch (const std::bad_alloc&) {
        return {platform::step::none, platform::no_memory};
    }
    const std::size_t gatherers =
        std::min(plan_threads().gatherers, plan.size() > 1 ? plan.size() - 1 : std::size_t{0});
    staging_ring ring;
    if (!make_ring(ring, messages, plan, 2 * gatherers + 2, staging_size)) {
        return {platform::step::none, platform::no_memory};
    }
    // Fewer helpers, or none: then this thread gathers what they do not.
    helper_threads helpers = run_helpers(gatherers, [&ring] { gather_pieces(ring); });

    platform::system_error error;
    // On a disk, the writes go out while the next ones are made, instead of
    // all at the final flush; memory holds the folder and the new file.
    auto written = static_cast<std::int64_t>(skip);
    platform::write_behind behind = platform::write_behind_from(written, false);
    for (std::size_t k = 0; k < plan.size() && !error; ++k) {
        if (!helpers.empty()) {
            wait_for_piece(ring, k);
        } else {
            gather_piece(ring, k);
        }
        const char* bytes = plan[k].direct != nullptr ? plan[k].direct : ring.buffer_of(k);
        error = platform::write_bytes(file, bytes, plan[k].size);
        if (!error) {
            written += static_cast<std::int64_t>(plan[k].size);
            platform::written_up_to(file, behind, written);
        }
        piece_written(ring, k, static_cast<bool>(error));
    }
    helpers.join();
    return error;
}

void prepare_save(message_list& list, save_target& target) {
    target.error = platform::create_file_beside(list.place, target.file);
    if (target.error) return;
    list.early_file = &target.file;
    // Filling a file's pages costs about as much as copying into them. Done
    // from the start of the file onward, beside the cutting, sorting and
    // writing of the records, it leaves the writes mostly the copy. It is no
    // more than a head start and changes no byte: where the file system
    // cannot reserve room, or has none, the writes find out and report it.
    constexpr std::size_t worth_reserving = std::size_t{1} << 20;
    // In passes memory is short, and on a file system kept in memory the
    // reserved room would take it all at once. On one processor nothing runs
    // beside the rest, and the thread only adds its switches.
    if (list.byte_count < worth_reserving || list.plan.pass_size != 0 ||
        !plan_threads().reserves_room || !platform::reserving_room_pays(target.file)) {
        return;
    }
    const platform::new_file& file = target.file;
    const auto size = static_cast<std::int64_t>(list.byte_count);
    std::atomic<bool>& stop = target.stop_reserving;
    // Without a thread to be had, the writes fill the pages as they go.
    target.reserving = run_helpers(1, [&file, size, &stop] {
        constexpr std::int64_t step = std::int64_t{32} << 20;
        for (std::int64_t at = 0; at < size && !stop.load(std::memory_order_relaxed); at += step) {
            if (platform::reserve_room(file, at, std::min(step, size - at)) != 0) return;
        }
    });
}

namespace {

// Unmapping a large folder is mostly the removal of its page-table entries:
// shared out among threads in slices, it leaves the unmap itself little
// to do.
void give_back_bytes(message_list& list) {
    const char* bytes = list.bytes.get();
    const std::size_t size = list.byte_count;
    if (bytes != nullptr && list.bytes.get_deleter().mapped) {
        platform::mark_pages_cold(bytes, size);
        constexpr std::size_t slice = std::size_t{64} << 20;
        if (size >= 2 * slice) {
            for_each_block((size + slice - 1) / slice, [bytes, size, slice](std::size_t b) {
                platform::unmap_pages(bytes + b * slice, std::min(slice, size - b * slice));
            });
        }
    }
    list.bytes.reset();
}

void stop_reserving(save_target& target) {
    target.stop_reserving.store(true);
    target.reserving.join();
}

// Removes the new file, closed or not; returns its path where that fails.
std::string remove_new_file(save_target& target) {
    if (target.file.name.empty()) {
        platform::close_file(target.file);
        return {};  // a file without a name is gone once closed
    }
    platform::set_unfinished_file(nullptr);
    const platform::error_code error = platform::remove_new_file(target.file);
    if (error == 0) return {};
    return target.file.path;
}

}  // namespace

platform::system_error trim_new_file(save_target& target, std::uint64_t size) {
    stop_reserving(target);
    return platform::set_file_size(target.file, static_cast<std::int64_t>(size));
}

std::string abandon_save(save_target& target) {
    stop_reserving(target);
    return remove_new_file(target);
}

bool backup_taken(const message_list& list, const char* backup_path) {
    return platform::name_taken(list.place, platform::name_in_directory(backup_path));
}

platform::system_error write_folder_records(const platform::new_file& file, message_list& list,
                                            std::size_t skip) {
    // What the cut took may leave too little for the folder and the new file
    // together.
    const bool can_pass = list.large != nullptr && list.bytes.get_deleter().mapped;
    const save_plan save =
        plan_save(list.plan, list.byte_count, platform::memory_available(), can_pass);
    if (save.pass_size == 0 || list.large == nullptr) return write_records(file, list, skip);
    return list.large->write(file, list, skip, save);
}

save_result given_up(save_target& target, save_status status, platform::system_error error) {
    save_result result;
    result.status = status;
    result.error = error;
    result.new_file_left = abandon_save(target);
    return result;
}

save_result save_folder(save_target& target, message_list& list, const char* backup_path) {
    auto give_up = [&](save_status status, platform::system_error error) {
        return given_up(target, status, error);
    };
    if (target.error) return give_up(save_status::write_failed, target.error);
    // The leading records that keep their place (a sorted folder with a few
    // new messages at its end) are not copied: the cut of a folder larger
    // than memory may have written them already, and where the file system
    // shares extents, they are shared with the folder.
    const std::size_t lead = leading_run_bytes(list);
    const std::size_t written_early = leading_bytes_written(list, lead);
    std::size_t shared = written_early;
    constexpr std::size_t worth_sharing = std::size_t{1} << 20;
    if (lead >= worth_sharing && written_early < lead) {
        // Where the file system cannot share, the room being reserved is
        // still wanted; where it can, the shared extents take its place.
        shared = std::max(
            shared, static_cast<std::size_t>(platform::share_prefix(
                        target.file, list.place, list.source, static_cast<std::int64_t>(lead))));
    }
    const platform::system_error error = write_folder_records(target.file, list, shared);
    if (error) return give_up(save_status::write_failed, error);
    return finish_save(target, list, backup_path);
}

save_result finish_save(save_target& target, message_list& list, const char* backup_path) {
    auto give_up = [&](save_status status, platform::system_error error) {
        return given_up(target, status, error);
    };
    stop_reserving(target);
    // The folder's bytes are not read after this, and Windows replaces no
    // file that is still mapped.
    give_back_bytes(list);
    // The folder's access after the last write, since writes take set-id
    // bits and capabilities away.
    if (const platform::system_error access_error =
            platform::take_ownership_of(target.file, list.place, list.source)) {
        return give_up(save_status::write_failed, access_error);
    }
    if (const platform::system_error finish_error = platform::finish_file(target.file)) {
        return give_up(save_status::write_failed, finish_error);
    }

    const platform::replace_result replaced = platform::replace_keeping_backup(
        list.place, target.file, platform::name_in_directory(backup_path), list.source);
    save_result result;
    switch (replaced.status) {
        case platform::replace_status::replaced:
            break;
        case platform::replace_status::backup_taken:
            return give_up(save_status::backup_exists, {});
        case platform::replace_status::changed:
            result = give_up(save_status::changed, {});
            break;
        case platform::replace_status::failed:
            result = give_up(save_status::write_failed, replaced.error);
            result.folder_moved = replaced.folder_moved;
            result.former_at = replaced.former_at;
            break;
    }
    // What the replace left, or found and left: told whatever the outcome.
    result.backup_left = replaced.backup_left;
    result.changed_former_at = replaced.changed_former_at;
    result.backup_replaced = replaced.backup_replaced;
    result.taken_former_at = replaced.taken_former_at;
    result.left = replaced.left;
    return result;
}

save_result save_folder(message_list& list, const char* backup_path) {
    save_target target;
    prepare_save(list, target);
    return save_folder(target, list, backup_path);
}

}  // namespace chronfold
