/*
 * Runs the loop against the real clock, where exact tick times cannot be relied on, so the tests
 * check order, thread and time limits instead. RunUntil runs timers and posted work on the calling
 * thread until its condition holds or the limit passes, and returns whether the condition held.
 */
#include "core/RealTimeEventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tal::core {
namespace {

using namespace std::chrono_literals;

TEST(RealTimeEventLoop, TimersTickInDueOrderAndOtherThreadsWorkRunsOnTheLoop) {
    TRealTimeEventLoop loop;
    std::vector<char> ticks;
    auto fast = loop.CreateTimer();
    fast->SetInterval(10);
    fast->OnTimer = [&] { ticks.push_back('f'); };
    auto slow = loop.CreateTimer();
    slow->SetInterval(40);
    slow->OnTimer = [&] { ticks.push_back('s'); };
    auto disabled = loop.CreateTimer();
    // At 1 ms this would tick before the other two if it were wrongly running.
    disabled->SetInterval(1);
    disabled->OnTimer = [&] { ticks.push_back('d'); };
    fast->SetEnabled(true);
    slow->SetEnabled(true);

    std::thread::id ranOn;
    std::thread worker([&] { loop.Post([&] { ranOn = std::this_thread::get_id(); }); });
    // Two slow ticks need about 80 ms; the 10 s only bounds a failing run.
    const bool done = loop.RunUntil(
        [&] { return std::count(ticks.begin(), ticks.end(), 's') == 2; }, 10s);
    worker.join();

    ASSERT_TRUE(done);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.front(), 'f') << "the shorter period is due first";
    EXPECT_EQ(std::count(ticks.begin(), ticks.end(), 'd'), 0) << "a disabled timer never ticks";
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RealTimeEventLoop, RunUntilGivesUpAtItsLimit) {
    TRealTimeEventLoop loop;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.RunUntil([] { return false; }, 30ms));
    // Only the lower bound is checked, as a busy machine may return later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // Work already posted is still run before the answer.
    bool ran = false;
    loop.Post([&] { ran = true; });
    EXPECT_TRUE(loop.RunUntil([&] { return ran; }, 0ms));
}

} // namespace
} // namespace tal::core
