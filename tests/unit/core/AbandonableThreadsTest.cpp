// Work that may block for good, run with a deadline: the caller is answered in time, a blocked
// thread is left behind within a limit, and nothing ever waits for one.
#include "core/AbandonableThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tal::core {
namespace {

using namespace std::chrono_literals;
using TWait = TAbandonableThreads::TWait;

// Work that blocks until the test lets it go, as a read from a stalled file system does.
struct TGate {
    std::promise<void> Opener;
    std::shared_future<void> Opened = Opener.get_future().share();
    std::function<void()> BlockedWork() {
        return [opened = Opened] { opened.wait(); };
    }
};

bool WaitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(AbandonableThreads, WorkThatEndsInTimeIsDoneAndAnExceptionStaysInside) {
    TAbandonableThreads threads(2, 5s);
    auto value = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(threads.Run([value] { *value = 7; }), TWait::twDone);
    EXPECT_EQ(*value, 7);
    EXPECT_EQ(threads.Run([] { throw std::runtime_error("read failed"); }), TWait::twDone);
    EXPECT_TRUE(WaitUntil([&] { return threads.Running() == 0; }));
}

TEST(AbandonableThreads, BlockedWorkIsLeftBehindUpToTheLimitThenRefused) {
    TGate gate;
    TAbandonableThreads threads(2, 50ms);
    EXPECT_EQ(threads.Run(gate.BlockedWork()), TWait::twTimedOut);
    EXPECT_EQ(threads.Run(gate.BlockedWork()), TWait::twTimedOut);
    EXPECT_EQ(threads.Running(), 2u);
    auto started = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(threads.Run([started] { *started = true; }), TWait::twNoThread);
    EXPECT_FALSE(*started) << "refused work never runs";
    // The file system answers again: the threads end and room is made.
    gate.Opener.set_value();
    EXPECT_TRUE(WaitUntil([&] { return threads.Running() == 0; }));
    EXPECT_EQ(threads.Run([started] { *started = true; }), TWait::twDone);
    EXPECT_TRUE(*started);
}

// At quit the callers still waiting on blocked work are answered at once, whatever their
// deadline, and no more work starts.
TEST(AbandonableThreads, StoppingAnswersTheWaitingCallersAtOnce) {
    TGate gate;
    TAbandonableThreads threads(4, 60s);
    auto waiting = std::async(std::launch::async, [&] { return threads.Run(gate.BlockedWork()); });
    ASSERT_TRUE(WaitUntil([&] { return threads.Running() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    threads.StopWaiting();
    EXPECT_EQ(waiting.get(), TWait::twTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(threads.Run([] {}), TWait::twNoThread);
    gate.Opener.set_value();
    EXPECT_TRUE(WaitUntil([&] { return threads.Running() == 0; }));
}

TEST(AbandonableThreads, GoingAwayNeverWaitsForABlockedThread) {
    TGate gate;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        TAbandonableThreads threads(1, 20ms);
        EXPECT_EQ(threads.Run([opened = gate.Opened, finished] {
            opened.wait();
            *finished = true;
        }),
                  TWait::twTimedOut);
    } // gone while its thread is blocked
    EXPECT_FALSE(*finished);
    gate.Opener.set_value(); // the thread left behind ends on its own, after its owner went
    EXPECT_TRUE(WaitUntil([&] { return finished->load(); }));
}

} // namespace
} // namespace tal::core
