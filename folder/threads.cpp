// The helper that does its owner's work a turn at a time (threads.h).
#include "folder/threads.h"

#include <functional>
#include <mutex>
#include <new>
#include <utility>

namespace chronfold {

namespace {

void take_turns(work_helper& helper) {
    std::unique_lock<std::mutex> held(helper.lock);
    for (;;) {
        helper.changed.wait(held, [&] { return helper.turn || helper.stop; });
        // With both flags set the turn wins: it runs first, and the next pass finds stop alone and
        // returns.
        if (!helper.turn) return;
        // Released during the work, so that turn_done can answer false at once instead of blocking
        // until the turn ends.
        held.unlock();
        helper.work();
        held.lock();
        // Cleared only after the work, so false tells the owner that the results are complete.
        helper.turn = false;
        helper.changed.notify_all();
    }
}

}  // namespace

work_helper::~work_helper() { stop_helper(*this); }

void start_helper(work_helper& helper, std::function<void()> work) {
    if (has_thread(helper)) return;
    helper.work = std::move(work);
    helper.turn = false;
    // An earlier stop_helper leaves this true, which would end the new thread before its first
    // turn.
    helper.stop = false;
    // If no thread can be started the list stays empty, and hand_over calls the work itself.
    helper.thread = run_helpers(1, [&helper] { take_turns(helper); });
}

void hand_over(work_helper& helper) {
    if (!has_thread(helper)) {
        helper.work();
        return;
    }
    {
        const std::lock_guard<std::mutex> held(helper.lock);
        helper.turn = true;
    }
    helper.changed.notify_all();
}

void wait_for_turn(work_helper& helper) {
    if (!has_thread(helper)) return;
    std::unique_lock<std::mutex> held(helper.lock);
    helper.changed.wait(held, [&] { return !helper.turn; });
}

bool turn_done(work_helper& helper) {
    // Without a thread, hand_over returned only once the work was done.
    if (!has_thread(helper)) return true;
    const std::lock_guard<std::mutex> held(helper.lock);
    return !helper.turn;
}

void stop_helper(work_helper& helper) {
    if (!has_thread(helper)) return;
    {
        const std::lock_guard<std::mutex> held(helper.lock);
        helper.stop = true;
    }
    helper.changed.notify_all();
    // The thread finishes the turn it has, if any, and ends.
    helper.thread.join();
}

}  // namespace chronfold
