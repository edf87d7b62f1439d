// The folder module's helper threads: how many of each kind a run takes, a
// plan computed once from the processors the process may use, the one way
// they are started and joined, and the one way a thread hands a turn of
// work to a helper and waits for it (work_helper).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processors.h"

namespace chronfold {

// How many helpers each kind of work takes beside the thread that asks.
struct thread_plan {
    unsigned processors = 1;
    // Work shared out in blocks: the step on a folder in memory, the unmap.
    std::size_t block_helpers = 0;
    // Page tables filled ahead of the cut. Filling costs more than the
    // faults it spares where it takes a processor the rest needs: on two,
    // the other one reserves the new file's room meanwhile.
    std::size_t fillers = 0;
    // Staging buffers gathered while this thread writes another one.
    std::size_t gatherers = 0;
    // The new file's room reserved while the records are cut and sorted;
    // on one processor the thread would only add its switches.
    bool reserves_room = false;
};

// The plan for `processors` processors (bench/RESULTS.md has the runs that
// set these counts).
inline thread_plan plan_threads(unsigned processors) {
    constexpr std::size_t most_block_helpers = 7;
    constexpr std::size_t most_fillers = 3;
    constexpr std::size_t most_gatherers = 3;
    const std::size_t others = processors > 1 ? processors - 1 : 0;
    thread_plan plan;
    plan.processors = processors;
    plan.block_helpers = std::min(others, most_block_helpers);
    plan.fillers = processors <= 2 ? 0 : std::min(others, most_fillers);
    plan.gatherers = std::min(others, most_gatherers);
    plan.reserves_room = processors >= 2;
    return plan;
}

inline thread_plan plan_threads() { return plan_threads(platform::usable_processors()); }

// Helper threads, joined when their owner goes.
struct helper_threads {
    std::vector<std::thread> threads;

    helper_threads() = default;
    helper_threads(helper_threads&&) = default;
    helper_threads& operator=(helper_threads&& other) noexcept {
        join();
        threads = std::move(other.threads);
        return *this;
    }
    helper_threads(const helper_threads&) = delete;
    helper_threads& operator=(const helper_threads&) = delete;
    ~helper_threads() { join(); }

    bool empty() const { return threads.empty(); }
    void join() {
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
        threads.clear();
    }
};

// Up to `count` threads, each running its copy of `work` and started off the
// processor of the thread that starts them (some schedulers queue a new
// thread behind its creator while another processor idles); fewer where the
// system has no more to give, and then the caller does their share. What
// `work` refers to must outlive them.
template <typename thread_work>
helper_threads run_helpers(std::size_t count, const thread_work& work) {
    helper_threads helpers;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            helpers.threads.emplace_back(work);
            platform::keep_off_this_processor(helpers.threads.back());
        }
    } catch (const std::exception&) {
        // No more threads to be had: the ones there are do it all.
    }
    return helpers;
}

// Calls work(b) for block numbers b taken in turn from `next`, until they
// reach `blocks`. Setting `next` to `blocks` makes it stop early.
template <typename block_work>
void take_blocks(std::size_t blocks, std::atomic<std::size_t>& next, const block_work& work) {
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) work(b);
}

// Calls work(b) for every block number b below `blocks`, on this thread and
// the plan's block helpers.
template <typename block_work>
void for_each_block(std::size_t blocks, const block_work& work) {
    const std::size_t helpers =
        std::min(plan_threads().block_helpers, blocks > 0 ? blocks - 1 : std::size_t{0});
    std::atomic<std::size_t> next{0};
    helper_threads threads =
        run_helpers(helpers, [blocks, &next, &work] { take_blocks(blocks, next, work); });
    take_blocks(blocks, next, work);
}

// One helper thread that does its owner's work a turn at a time: the owner
// readies a turn's data, hands the turn over, and waits for it before it
// reads what the turn made or readies the next one. What the owner wrote
// before hand_over is seen by the turn, and what the turn wrote is seen
// after wait_for_turn: the lock orders them. Where no thread is to be had,
// each turn runs on the owner's thread as it is handed over. Joined when it
// goes, once its last turn is done: declared after what its work uses.
//
// A mutex and a condition variable, not atomic waits: those can miss a
// wake-up in the standard library of some systems (mingw's among them).
struct work_helper {
    std::function<void()> work;
    std::mutex lock;
    std::condition_variable changed;
    bool turn = false;  // handed over and not done
    bool stop = false;
    helper_threads thread;

    work_helper() = default;
    work_helper(const work_helper&) = delete;
    work_helper& operator=(const work_helper&) = delete;
    ~work_helper();
};

// Starts the helper, which does `work` once for each turn handed over.
// `work` must not throw, and what it refers to must outlive the helper. A
// helper that has a thread already keeps it.
void start_helper(work_helper& helper, std::function<void()> work);

// Whether the turns run on a thread of their own.
inline bool has_thread(const work_helper& helper) { return !helper.thread.empty(); }

// Hands a turn to the helper; the turn before must have been waited for.
// Without a thread, the turn runs now.
void hand_over(work_helper& helper);

// Waits until the turn handed over, if any, is done.
void wait_for_turn(work_helper& helper);

// Whether the turn handed over, if any, is done, without waiting: where it
// is, what it wrote is seen after this call, as after wait_for_turn.
bool turn_done(work_helper& helper);

// Waits for the last turn and ends the thread; the helper can be started
// again.
void stop_helper(work_helper& helper);

}  // namespace chronfold
