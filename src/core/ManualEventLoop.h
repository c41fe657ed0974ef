// An event loop for tests: nothing happens until the test runs the posted work or advances the
// loop's own clock, so timer ticks happen exactly where the test says. The thread that creates
// the loop is its loop thread.
#pragma once

#include "core/EventLoop.h"
#include "core/WorkQueue.h"

#include <cstdint>
#include <thread>
#include <vector>

namespace tal::core {

class TManualEventLoop final : public IEventLoop {
public:
    TManualEventLoop();
    ~TManualEventLoop() override;
    TManualEventLoop(const TManualEventLoop&) = delete;
    TManualEventLoop& operator=(const TManualEventLoop&) = delete;

    void Post(std::function<void()> work) override;
    std::unique_ptr<TTimer> CreateTimer() override;
    bool IsLoopThread() const override;

    // Runs posted work (also work posted meanwhile) until the queue is empty; returns how many
    // items ran. Loop thread only.
    int RunPending();
    // Waits up to timeoutMs of real time for work from another thread and runs it; returns
    // the number of items run. Loop thread only.
    int WaitAndRunPending(int timeoutMs);
    // Moves the loop clock forward, firing every timer whose period ends on the way, in time
    // order, and running posted work after each tick. Loop thread only.
    void Advance(int milliseconds);
    std::int64_t Now() const { return FNow; }

private:
    class TManualTimer;
    friend class TManualTimer;

    void Register(TManualTimer* timer);
    void Unregister(TManualTimer* timer);
    TManualTimer* NextDueTimer(std::int64_t until) const;

    std::thread::id FLoopThread;
    std::int64_t FNow = 0;
    std::vector<TManualTimer*> FTimers;
    TWorkQueue FQueue;
};

} // namespace tal::core
