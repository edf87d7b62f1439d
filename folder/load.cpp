// Loading a folder file: getting hold of its bytes and cutting them into
// records. Also the handling of a folder cut short under a loaded list.
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "folder/folder.h"
#include "folder/plan.h"
#include "folder/record.h"
#include "folder/repair.h"
#include "folder/threads.h"
#include "folder/walk.h"
#include "platform/files.h"
#include "platform/interruptions.h"
#include "platform/memory.h"
#include "platform/processors.h"

namespace chronfold {

namespace {

constexpr std::size_t step_block = 1024;
// Behind the cut the blocks are small, so that a block's bytes are still in
// the processor's cache when the step reads them.
constexpr std::size_t behind_block = 256;

// The step reads a message's header, some lines from its start. Asking
// for the first lines of the message a few ahead lets their fetch overlap
// the work on this one: the bytes were brought in by the cut, or by the
// kernel on another processor, and are seldom in this one's cache.
constexpr std::size_t step_ahead = 4;
constexpr std::size_t header_fetch = 768;

void step_block_of(folder_message* messages, std::size_t first, std::size_t last,
                   message_step step) {
    for (std::size_t i = first; i < last; ++i) {
        if (i + step_ahead < last) {
            const folder_message& ahead = messages[i + step_ahead];
            const std::size_t size = std::min(header_fetch, static_cast<std::size_t>(ahead.length));
            for (std::size_t at = 0; at < size; at += 64) __builtin_prefetch(ahead.text + at);
        }
        step(messages[i]);
    }
}

// The step is the costly part of loading, and each message's step is
// independent of the others, so large folders share it out among threads.
// Steps the messages from `from` on.
void run_step(std::vector<folder_message>& messages, message_step step, std::size_t from = 0) {
    const std::size_t count = messages.size() - std::min(from, messages.size());
    for_each_block((count + step_block - 1) / step_block, [&](std::size_t b) {
        const std::size_t first = from + b * step_block;
        step_block_of(messages.data(), first, std::min(first + step_block, messages.size()), step);
    });
}

// The step on helper threads right behind the cut: while the cut waits for
// the folder's bytes (read from a disk, or their page tables filled), the
// records cut already get their keys. At every block the cut hands the
// records cut since the last hand-over to a helper whose turn is done, if
// any; the turns touch only the records they were handed, so the cut goes
// on appending to the list meanwhile. Before the list moves its records to
// grow, the cut waits for the turns. What is left at the end, the cut's
// thread shares with them.
struct step_follower {
    struct helper_turn {
        folder_message* records = nullptr;  // the list's records, which do not move meanwhile
        std::size_t first = 0;
        std::size_t last = 0;
        work_helper helper;  // last, so that it is joined before what its turns use goes
    };
    message_step step = nullptr;
    std::size_t handed = 0;  // the records before this are handed over or stepped
    std::vector<std::unique_ptr<helper_turn>> turns;
};

void start_following(step_follower& f, message_step step, std::size_t first_record,
                     std::size_t helpers) {
    f.step = step;
    f.handed = first_record;
    try {
        for (std::size_t i = 0; i < helpers; ++i) {
            auto turn = std::make_unique<step_follower::helper_turn>();
            step_follower::helper_turn& t = *turn;
            start_helper(t.helper, [&t, step] { step_block_of(t.records, t.first, t.last, step); });
            if (!has_thread(turn->helper)) break;  // no more threads to be had
            f.turns.push_back(std::move(turn));
        }
    } catch (const std::bad_alloc&) {
        // The helpers there are do it all, or the cut's thread at the end.
    }
}

// Hands the records from `handed` to `last` to a helper whose turn is
// done; false where every helper is still busy.
bool hand_over_cut(step_follower& f, std::vector<folder_message>& messages, std::size_t last) {
    if (f.handed == last) return true;
    for (const auto& turn : f.turns) {
        if (!turn_done(turn->helper)) continue;
        turn->records = messages.data();
        turn->first = f.handed;
        turn->last = last;
        hand_over(turn->helper);
        f.handed = last;
        return true;
    }
    return false;
}

// Every turn handed over is done.
void wait_for_followers(step_follower& f) {
    for (const auto& turn : f.turns) wait_for_turn(turn->helper);
}

// Once the cut is done: the rest a block at a time, to a helper whose turn
// is done, else on this thread; then the helpers' last turns.
void finish_following(step_follower& f, std::vector<folder_message>& messages) {
    while (f.handed < messages.size()) {
        const std::size_t last = std::min(f.handed + step_block, messages.size());
        if (!hand_over_cut(f, messages, last)) {
            step_block_of(messages.data(), f.handed, last, f.step);
            f.handed = last;
        }
    }
    wait_for_followers(f);
}

// The page tables of a mapping are filled in batches, in the background,
// so that cutting the records close behind seldom waits for a page fault.
constexpr std::size_t page_batch = std::size_t{16} << 20;

void fill_page_tables(const char* bytes, std::size_t size, std::size_t batch) {
    const std::size_t from = batch * page_batch;
    platform::prefetch_pages(bytes + from, std::min(page_batch, size - from));
}

// The records alone, from bytes that are in memory or mapped.
struct plain_cut : cut_records_alone {
    // Each length field tells where the next one is, so the walk waits on
    // memory at every record; asking for the bytes a little ahead in file
    // order lets the memory system fetch many of them at once.
    static constexpr std::size_t fetch_ahead = std::size_t{16} << 10;
    std::size_t fetched = 0;

    platform::error_code field(const char* bytes, std::size_t byte_count, std::size_t offset,
                               const char*&) {
        for (const std::size_t until = std::min(byte_count, offset + fetch_ahead); fetched < until;
             fetched += 64) {
            __builtin_prefetch(bytes + fetched);
        }
        return 0;
    }
};

// And the step on each block of records right after it is cut, while its
// bytes are still in the cache.
struct cut_with_step_behind : plain_cut {
    message_step step = nullptr;

    platform::error_code cut(message_list& list, std::size_t number, const char*) {
        if (number % behind_block == 0) {
            step_block_of(list.messages.data(), number - behind_block, number, step);
        }
        return 0;
    }
    void done(message_list& list) {
        const std::size_t count = list.messages.size();
        step_block_of(list.messages.data(), count - count % behind_block, count, step);
    }
    void cut_short(message_list& list) { done(list); }
};

// And each block of records handed to the follower's helpers once cut.
struct cut_followed : plain_cut {
    step_follower* follower = nullptr;

    void before_growing() { wait_for_followers(*follower); }  // the records are about to move
    platform::error_code cut(message_list& list, std::size_t number, const char*) {
        if (number % step_block == 0) hand_over_cut(*follower, list.messages, number);
        return 0;
    }
};

// Whether every record in the list was cut whole: so they are too before a
// damaged one, and those get their step.
bool records_whole(const load_result& result) {
    return result.status == load_status::loaded || result.status == load_status::damaged;
}

}  // namespace

namespace {

// Two slots, so that the report a handler may be reading right now is never
// the one being replaced.
struct report_slots {
    std::string reports[2];
    int current = 0;
};

const std::string* keep(report_slots& slots, std::string_view report) {
    slots.current ^= 1;
    slots.reports[slots.current] = report;
    return &slots.reports[slots.current];
}

}  // namespace

void report_lost_bytes_as(std::string_view report) {
    static report_slots slots;
    platform::report_lost_bytes_as(keep(slots, report));
}

void report_interruption_as(std::string_view report) {
    static report_slots slots;
    platform::report_interruption_as(keep(slots, report));
}

load_result split_records(const char* bytes, std::size_t byte_count, message_step step,
                          message_list& list) {
    plain_cut way;
    const load_result result = cut_records_by(bytes, byte_count, list, way);
    if (records_whole(result) && step != nullptr) run_step(list.messages, step);
    return result;
}

load_result open_folder(const char* path, message_list& list) {
    platform::read_result read = platform::open_place(path, list.place);
    platform::file_bytes bytes;
    if (read.status == platform::read_status::opened) {
        read = platform::read_folder_file(list.place, bytes, list.source);
    }
    switch (read.status) {
        case platform::read_status::opened:
            break;
        case platform::read_status::missing:
            return {load_status::open_failed, 0, 0};
        case platform::read_status::not_opened:
            return {load_status::open_failed, 0, read.error};
        case platform::read_status::not_a_file:
            return {load_status::open_failed, 0, 0, read.kind};
        case platform::read_status::no_memory: {
            // Only a folder that cannot be mapped is read into a copy.
            load_result result{load_status::buffer_failed, 1, 0};
            result.short_of = load_result::short_for::copy_of_unmapped;
            return result;
        }
        case platform::read_status::read_failed:
            platform::release_bytes(bytes);
            return {load_status::read_failed, 0, read.error};
        case platform::read_status::cut_short:
            platform::release_bytes(bytes);
            return {load_status::cut_short, 0, 0};
        case platform::read_status::too_large: {
            load_result result{load_status::too_large, 1, 0};
            result.file_size = read.size;
            return result;
        }
    }
    list.bytes = {bytes.data, folder_bytes_release{bytes.size, bytes.mapped}};
    list.byte_count = bytes.size;
    // Passes need the way handed in, and a mapped folder to read again; on
    // a file system in memory the new file's pages are memory for good.
    list.plan =
        plan_memory(bytes.size, platform::memory_available(), bytes.mapped && list.large != nullptr,
                    platform::files_in_memory(list.place));
    // Before its room is reserved, which would take the memory at once.
    if (!list.plan.new_file_fits) {
        load_result result{load_status::buffer_failed, 1, 0};
        result.short_of = load_result::short_for::copy_in_memory;
        return result;
    }
    // A copy read into memory is in memory already.
    list.in_memory = !bytes.mapped || (list.plan.pass_size == 0 &&
                                       platform::mapped_bytes_in_memory(bytes.data, bytes.size));
    return {};
}

namespace {

// The page tables of a mapping filled ahead of the cut, a batch at a time,
// by helpers that take the batches in turn.
struct page_fillers {
    const char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t batches = 0;
    std::atomic<std::size_t> next_batch{0};
    helper_threads helpers;
};

void start_filling(page_fillers& f, const message_list& list, std::size_t helpers) {
    f.bytes = list.bytes.get();
    f.size = list.byte_count;
    f.batches = list.bytes.get_deleter().mapped ? (f.size + page_batch - 1) / page_batch : 0;
    f.helpers = run_helpers(std::min(helpers, f.batches / 2), [&f] {
        take_blocks(f.batches, f.next_batch,
                    [&f](std::size_t batch) { fill_page_tables(f.bytes, f.size, batch); });
    });
}

// The cut is done: the rest is not needed now.
void stop_filling(page_fillers& f) { f.next_batch.store(f.batches); }

// The cut with the step's helpers following it (step_follower).
load_result cut_followed_by_step(message_list& list, message_step step, std::size_t helpers,
                                 page_fillers& fillers) {
    step_follower follower;
    start_following(follower, step, list.messages.size(), helpers);
    cut_followed way;
    way.follower = &follower;
    const load_result result = cut_records_by(list.bytes.get(), list.byte_count, list, way);
    stop_filling(fillers);
    if (records_whole(result)) {
        finish_following(follower, list.messages);
    } else {
        wait_for_followers(follower);
    }
    return result;
}

}  // namespace

namespace {

// The cut stops where a length field cannot be one; the damage may lie
// before that (zeros read as empty records, a length made larger that lands
// on text read as another one). The report names where the chain of
// records first goes wrong, as the repair finds it, and whether any
// message can be read at all.
void place_damage(const message_list& list, load_result& result) {
    damage_place place;
    if (!find_damage(list.bytes.get(), list.byte_count, place) || !place.damaged) return;
    result.message_number = place.message_number;
    result.offset = place.offset;
    result.no_message = !place.messages_found;
}

load_result cut_and_step(message_list& list, message_step step) {
    // A plan in passes without the way to take them (set by hand) is cut in
    // one pass, as the save then writes it in one go.
    if (list.plan.pass_size != 0 && list.large != nullptr) return list.large->cut(list, step);
    // On one processor nothing runs beside the cut: the step follows it
    // block by block instead, while each block is still in the cache. So it
    // does in a folder on a file system in memory (tmpfs), whose cut never
    // waits: there the other processors fill the page tables and reserve
    // the new file's room meanwhile, its pages filled as they are reserved,
    // which paid more than the step on helpers. Elsewhere helpers follow the
    // cut and step, while it waits for the disk, or beside it where the
    // pages are cached: reserving room on a disk's file system leaves a
    // processor idle.
    const thread_plan threads = plan_threads();
    const bool alone = threads.processors == 1;
    page_fillers fillers;
    if (!alone) start_filling(fillers, list, threads.fillers);
    load_result result;
    if (step == nullptr) {
        plain_cut way;
        result = cut_records_by(list.bytes.get(), list.byte_count, list, way);
    } else if (alone || (list.in_memory && platform::files_in_memory(list.place))) {
        cut_with_step_behind way;
        way.step = step;
        result = cut_records_by(list.bytes.get(), list.byte_count, list, way);
    } else {
        result = cut_followed_by_step(list, step, threads.block_helpers, fillers);
    }
    stop_filling(fillers);
    fillers.helpers.join();
    return result;
}

}  // namespace

load_result read_records(message_list& list, message_step step) {
    load_result result = cut_and_step(list, step);
    if (result.status == load_status::damaged) place_damage(list, result);
    return result;
}

std::uint64_t memory_at_hand() { return platform::memory_available(); }

load_result load_folder(const char* path, message_step step, message_list& list) {
    const load_result opened = open_folder(path, list);
    if (opened.status != load_status::loaded) return opened;
    return read_records(list, step);
}
}  // namespace chronfold
