// Helper threads of the folder module: each starts off the processor of the
// thread that starts it, so that it runs beside that thread rather than
// queued behind it; and work shared out among them in numbered blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processors.h"

namespace chronfold {

// A thread running `work`; throws as std::thread does where none is to be had.
template <typename thread_work>
std::thread start_helper(thread_work&& work) {
    std::thread helper(std::forward<thread_work>(work));
    platform::keep_off_this_processor(helper);
    return helper;
}

// Up to `most` threads, each running its copy of `work`; fewer where the
// system has no more to give. What `work` refers to must outlive them.
template <typename thread_work>
std::vector<std::thread> start_helpers(std::size_t most, const thread_work& work) {
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < most; ++i) threads.push_back(start_helper(work));
    } catch (const std::exception&) {
        // No more threads to be had: the ones there are do it all.
    }
    return threads;
}

inline void join_all(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) t.join();
}

// Calls work(b) for block numbers b taken in turn from `next`, until they
// reach `blocks`. Setting `next` to `blocks` makes it stop early.
template <typename block_work>
void take_blocks(std::size_t blocks, std::atomic<std::size_t>& next, const block_work& work) {
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) work(b);
}

// Up to `most` threads taking blocks as take_blocks does. `next` and `work`
// must outlive them.
template <typename block_work>
std::vector<std::thread> start_block_workers(std::size_t most, std::size_t blocks,
                                             std::atomic<std::size_t>& next,
                                             const block_work& work) {
    return start_helpers(most, [blocks, &next, &work] { take_blocks(blocks, next, work); });
}

// Calls work(b) for every block number b below `blocks`, on this thread and
// up to seven more.
template <typename block_work>
void for_each_block(std::size_t blocks, const block_work& work) {
    const unsigned cores = platform::usable_processors();
    const std::size_t helpers =
        std::min<std::size_t>({cores > 1 ? cores - 1 : 0, 7, blocks > 0 ? blocks - 1 : 0});
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads = start_block_workers(helpers, blocks, next, work);
    take_blocks(blocks, next, work);
    join_all(threads);
}

}  // namespace chronfold
