/*
 * Runs eight tasks on three threads, with one slow and one failing, and checks what was delivered
 * before the error came out; a second run without a failure must deliver each index once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/base/worker_pool.h"

using app::Json;
using app::worker_pool::run_in_completion_order;

TEST(WorkerPool, CompletionOrderBoundedAndEveryTaskEndsBeforeAnError) {
    std::atomic<int> running{0}, peak{0}, ended{0};
    const auto task = [&](std::size_t i) -> Json {
        const int now = ++running;
        // Raises peak without a lock: a failed exchange reloads seen, and the loop ends once the
        // stored peak is at least now.
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        // Task 0 outlasts the other seven, which need about 40 ms on two threads, so task 3 has
        // failed long before it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 400 : 10));
        --running;
        ++ended;
        if (i == 3) throw std::runtime_error("task 3");
        return Json(i);
    };
    std::vector<int> taken;
    try {
        run_in_completion_order("test-pool", 3, 8, task, [&](Json& r) { taken.push_back(r.get<int>()); });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 3");
    }
    EXPECT_EQ(ended.load(), 8);  // the error waited for every task
    EXPECT_LE(peak.load(), 3);
    EXPECT_TRUE(std::find(taken.begin(), taken.end(), 0) == taken.end());  // the slow first task ends last
    std::vector<int> all;
    run_in_completion_order("test-pool", 2, 4, [](std::size_t i) { return Json(i); },
                            [&](Json& r) { all.push_back(r.get<int>()); });
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
}
