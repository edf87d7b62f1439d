// Tests of the helper that does its owner's work a turn at a time.
#include "folder/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace chronfold {
namespace {

// A turn's data, written by the owner before each turn and by the turn for
// the owner: plain fields, ordered only by the helper.
struct turns {
    std::vector<std::size_t> input;
    std::vector<std::size_t> output;
    std::size_t next = 0;
    std::thread::id ran_on;
};

void one_turn(turns& t) {
    t.output[t.next] = t.input[t.next] * 3 + 1;
    t.ran_on = std::this_thread::get_id();
}

TEST(work_helper, hands_each_turn_its_data_and_the_owner_its_result) {
    struct way {
        const char* name;
        bool thread;  // else no thread could be had, and the owner runs each turn
    };
    for (const way w : {way{"on a thread", true}, way{"without one", false}}) {
        SCOPED_TRACE(w.name);
        constexpr std::size_t count = 20000;
        turns t;
        t.input.assign(count, 0);
        t.output.assign(count, 0);
        work_helper helper;
        if (w.thread) {
            start_helper(helper, [&t] { one_turn(t); });
            ASSERT_TRUE(has_thread(helper));
        } else {
            helper.work = [&t] { one_turn(t); };
        }
        for (std::size_t i = 0; i < count; ++i) {
            t.next = i;
            t.input[i] = i;
            hand_over(helper);
            wait_for_turn(helper);
            ASSERT_EQ(t.output[i], i * 3 + 1);
            ASSERT_EQ(t.ran_on == std::this_thread::get_id(), !w.thread);
        }
    }
}

TEST(work_helper, a_turn_runs_while_the_owner_goes_on) {
    std::atomic<bool> owner_went_on{false};
    bool turn_saw_it = false;
    work_helper helper;
    start_helper(helper, [&] {
        // Ends only once the owner has gone on past hand_over.
        while (!owner_went_on.load()) std::this_thread::yield();
        turn_saw_it = true;
    });
    ASSERT_TRUE(has_thread(helper));
    hand_over(helper);
    owner_went_on.store(true);
    wait_for_turn(helper);
    EXPECT_TRUE(turn_saw_it);
}

TEST(work_helper, its_end_waits_for_the_last_turn_and_it_starts_again) {
    int done = 0;
    {
        work_helper helper;
        start_helper(helper, [&done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++done;
        });
        hand_over(helper);
    }  // gone without a wait: the turn is finished first
    EXPECT_EQ(done, 1);

    work_helper helper;
    start_helper(helper, [&done] { ++done; });
    hand_over(helper);
    stop_helper(helper);
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(has_thread(helper));
    wait_for_turn(helper);  // nothing to wait for
    start_helper(helper, [&done] { done += 10; });
    hand_over(helper);
    wait_for_turn(helper);
    EXPECT_EQ(done, 12);
}

TEST(work_helper, tells_whether_its_turn_is_done_without_waiting) {
    std::atomic<bool> let_go{false};
    std::size_t result = 0;  // the turn's, read by the owner once turn_done says so
    work_helper helper;
    start_helper(helper, [&] {
        while (!let_go.load()) std::this_thread::yield();
        result = 42;
    });
    ASSERT_TRUE(has_thread(helper));
    EXPECT_TRUE(turn_done(helper)) << "no turn handed over yet";
    hand_over(helper);
    EXPECT_FALSE(turn_done(helper)) << "the turn waits to be let go";
    let_go.store(true);
    while (!turn_done(helper)) std::this_thread::yield();
    EXPECT_EQ(result, 42u);
}

// Several helpers' turns at once, each handed over as soon as turn_done says
// the last one is done: the way the cut hands records to the step's
// helpers. Every item is done once.
TEST(work_helper, several_helpers_taken_as_they_come_free_do_every_item_once) {
    constexpr std::size_t items = 50000;
    std::vector<std::size_t> done(items, 0);
    struct helper_turn {
        std::vector<std::size_t>* done = nullptr;
        std::size_t first = 0;
        std::size_t last = 0;
        work_helper helper;
    };
    std::vector<std::unique_ptr<helper_turn>> helpers;
    for (int i = 0; i < 3; ++i) {
        auto h = std::make_unique<helper_turn>();
        h->done = &done;
        helper_turn& mine = *h;
        start_helper(mine.helper, [&mine] {
            for (std::size_t k = mine.first; k < mine.last; ++k) ++(*mine.done)[k];
        });
        helpers.push_back(std::move(h));
    }
    std::size_t handed = 0;
    while (handed < items) {
        const std::size_t last = std::min(handed + 97, items);
        bool given = false;
        for (const auto& h : helpers) {
            if (!turn_done(h->helper)) continue;
            h->first = handed;
            h->last = last;
            hand_over(h->helper);
            given = true;
            break;
        }
        if (!given) {
            for (std::size_t k = handed; k < last; ++k) ++done[k];
        }
        handed = last;
    }
    for (const auto& h : helpers) wait_for_turn(h->helper);
    for (std::size_t k = 0; k < items; ++k) ASSERT_EQ(done[k], 1u) << k;
}

}  // namespace
}  // namespace chronfold
