// Helper threads of the folder module: each starts off the processor of the
// thread that starts it, so that it runs beside that thread rather than
// queued behind it.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "folder/files.h"

namespace chronfold {

// A thread running `work`; throws as std::thread does where none is to be had.
template <typename thread_work>
std::thread start_helper(thread_work&& work) {
    std::thread helper(std::forward<thread_work>(work));
    files::keep_off_this_processor(helper);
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

}  // namespace chronfold
