/*
 * Drives an event loop whose timers move only when the test calls Advance, so tick counts can be
 * checked exactly. Posted work is run by RunPending or WaitAndRunPending on the thread that calls
 * them, while RunAndWait blocks another thread until its work has run. Callbacks capture locals by
 * reference, which is sound here because each loop is run inside the test that owns them.
 */
#include "core/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tal::core {
namespace {

TEST(ManualEventLoop, PostedWorkRunsOnlyWhenAskedAndInOrder) {
    TManualEventLoop loop;
    std::vector<int> order;
    loop.Post([&] { order.push_back(1); });
    loop.Post([&] {
        order.push_back(2);
        loop.Post([&] { order.push_back(3); }); // posted while running: same round
    });
    EXPECT_TRUE(order.empty());
    // The count includes the work posted from inside the second callback.
    EXPECT_EQ(loop.RunPending(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualEventLoop, RunAndWaitFromAnotherThreadRunsOnTheLoopThread) {
    TManualEventLoop loop;
    std::thread::id ranOn;
    std::thread worker([&] { loop.RunAndWait([&] { ranOn = std::this_thread::get_id(); }); });
    // Zero means the worker has not posted yet, so ask again. Joining before the work has run
    // would deadlock, since the worker is blocked in RunAndWait until this thread runs it.
    while (loop.WaitAndRunPending(1000) == 0) {
    }
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ManualEventLoop, RunAndWaitRethrowsToTheCaller) {
    TManualEventLoop loop;
    bool caught = false;
    std::thread worker([&] {
        try {
            loop.RunAndWait([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "boom";
        }
    });
    while (loop.WaitAndRunPending(1000) == 0) {
    }
    worker.join();
    EXPECT_TRUE(caught);
    // On the loop's own thread nobody else could run the work, so the call has to run it in place
    // and let the exception through.
    EXPECT_THROW(loop.RunAndWait([] { throw std::runtime_error("inline"); }), std::runtime_error);
}

TEST(ManualEventLoop, TimerTicksOncePerElapsedIntervalWhileEnabled) {
    struct Case {
        int interval;
        int advance;
        int expectedTicks;
    };
    // Only whole intervals count: 3500 ms at 1000 ms gives ticks at 1000, 2000 and 3000, and the
    // last 500 ms give none.
    const Case cases[] = {{1000, 999, 0}, {1000, 1000, 1}, {1000, 3500, 3}, {3000, 9000, 3}};
    for (const Case& c : cases) {
        TManualEventLoop loop;
        auto timer = loop.CreateTimer();
        int ticks = 0;
        timer->OnTimer = [&] { ++ticks; };
        timer->SetInterval(c.interval);
        timer->SetEnabled(true);
        loop.Advance(c.advance);
        EXPECT_EQ(ticks, c.expectedTicks) << c.interval << " ms over " << c.advance << " ms";
    }
}

TEST(ManualEventLoop, DisabledOrDestroyedTimerDoesNotTick) {
    TManualEventLoop loop;
    int ticks = 0;
    auto timer = loop.CreateTimer();
    timer->OnTimer = [&] { ++ticks; };
    timer->SetInterval(100);
    loop.Advance(500);
    EXPECT_EQ(ticks, 0) << "a new timer is disabled";
    timer->SetEnabled(true);
    // Ticks fall at 100 and 200 ms after enabling; the 500 ms that passed while disabled are not
    // made up.
    loop.Advance(250);
    timer->SetEnabled(false);
    loop.Advance(1000);
    EXPECT_EQ(ticks, 2);
    timer->SetEnabled(true);
    timer.reset();
    loop.Advance(1000); // must not touch the destroyed timer
    EXPECT_EQ(ticks, 2);
}

TEST(ManualEventLoop, TickDoesNotOverlapWhenTheHandlerRunsTheLoop) {
    TManualEventLoop loop;
    auto timer = loop.CreateTimer();
    int depth = 0;
    int maxDepth = 0;
    int ticks = 0;
    timer->SetInterval(100);
    timer->OnTimer = [&] {
        ++ticks;
        maxDepth = std::max(maxDepth, ++depth);
        if (ticks == 1) {
            // The first tick comes at 100 ms and this call moves time on to 400, passing the ticks
            // due at 200, 300 and 400 while depth is still 1.
            loop.Advance(300); // a nested loop inside the handler, as a modal dialog would run
        }
        --depth;
    };
    timer->SetEnabled(true);
    loop.Advance(100);
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(ticks, 1) << "ticks due during the running tick are skipped";
    loop.Advance(400);
    EXPECT_GT(ticks, 1) << "the timer keeps ticking afterwards";
}

TEST(ManualEventLoop, ThrowingHandlerDoesNotStopTheTimer) {
    TManualEventLoop loop;
    auto timer = loop.CreateTimer();
    int ticks = 0;
    timer->SetInterval(10);
    timer->OnTimer = [&] {
        ++ticks;
        throw std::runtime_error("tick failed");
    };
    timer->SetEnabled(true);
    EXPECT_THROW(loop.Advance(10), std::runtime_error);
    // The second throw shows that the timer was still armed after its handler failed.
    EXPECT_THROW(loop.Advance(10), std::runtime_error);
    EXPECT_EQ(ticks, 2);
}

TEST(ManualEventLoop, TimersFireInDueOrder) {
    TManualEventLoop loop;
    std::vector<char> order;
    auto slow = loop.CreateTimer();
    auto fast = loop.CreateTimer();
    slow->OnTimer = [&] { order.push_back('s'); };
    fast->OnTimer = [&] { order.push_back('f'); };
    slow->SetInterval(300);
    fast->SetInterval(200);
    slow->SetEnabled(true);
    fast->SetEnabled(true);
    loop.Advance(600);
    // Fast is due at 200, 400 and 600, slow at 300 and 600; at 600 both are due and slow goes
    // first.
    EXPECT_EQ(std::string(order.begin(), order.end()), "fsfsf");
}

} // namespace
} // namespace tal::core
