// An event loop for the command-line tools: posted work and timers run on the thread that made
// the loop, against the steady clock, while that thread is inside RunUntil.
#pragma once

#include "core/EventLoop.h"
#include "core/WorkQueue.h"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tal::core {

class TRealTimeEventLoop final : public IEventLoop {
public:
    using TClock = std::chrono::steady_clock;

    TRealTimeEventLoop();
    ~TRealTimeEventLoop() override;
    TRealTimeEventLoop(const TRealTimeEventLoop&) = delete;
    TRealTimeEventLoop& operator=(const TRealTimeEventLoop&) = delete;

    void Post(std::function<void()> work) override;
    std::unique_ptr<TTimer> CreateTimer() override;
    bool IsLoopThread() const override;

    // Runs posted work and due timers until done answers true (asked after every piece of work
    // and at least every pollPeriod) or the limit has passed; true when done. Loop thread only.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds pollPeriod = std::chrono::milliseconds(50));

private:
    class TRealTimeTimer;
    friend class TRealTimeTimer;

    void Register(TRealTimeTimer* timer);
    void Unregister(TRealTimeTimer* timer);
    TRealTimeTimer* NextArmedTimer() const;

    std::thread::id FLoopThread;
    std::vector<TRealTimeTimer*> FTimers;
    TWorkQueue FQueue;
};

} // namespace tal::core
