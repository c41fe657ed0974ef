#include "core/ManualEventLoop.h"

#include <algorithm>
#include <exception>
#include <future>

namespace tal::core {

class TManualEventLoop::TManualTimer final : public TTimer {
public:
    explicit TManualTimer(TManualEventLoop& loop) : FLoop(loop) { FLoop.Register(this); }
    ~TManualTimer() override { FLoop.Unregister(this); }
    TManualTimer(const TManualTimer&) = delete;
    TManualTimer& operator=(const TManualTimer&) = delete;

    std::int64_t DueAt() const { return FDueAt; }
    bool Armed() const { return Enabled() && FDueAt >= 0; }

    void Tick() {
        // The next period counts from this tick, as on a GUI timer.
        FDueAt = FLoop.FNow + std::max(Interval(), 1);
        Fire();
    }

protected:
    void ScheduleChanged() override {
        FDueAt = Enabled() ? FLoop.FNow + std::max(Interval(), 1) : -1;
    }

private:
    TManualEventLoop& FLoop;
    std::int64_t FDueAt = -1;
};

TManualEventLoop::TManualEventLoop() : FLoopThread(std::this_thread::get_id()) {}

TManualEventLoop::~TManualEventLoop() = default;

void TManualEventLoop::Post(std::function<void()> work) {
    {
        std::lock_guard lock(FQueueLock);
        FQueue.push_back(std::move(work));
    }
    FQueueChanged.notify_all();
}

void TManualEventLoop::RunAndWait(std::function<void()> work) {
    if (IsLoopThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Post([done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

std::unique_ptr<TTimer> TManualEventLoop::CreateTimer() {
    return std::make_unique<TManualTimer>(*this);
}

bool TManualEventLoop::IsLoopThread() const {
    return std::this_thread::get_id() == FLoopThread;
}

int TManualEventLoop::RunPending() {
    int count = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(FQueueLock);
            if (FQueue.empty()) {
                return count;
            }
            work = std::move(FQueue.front());
            FQueue.pop_front();
        }
        work();
        ++count;
    }
}

int TManualEventLoop::WaitAndRunPending(int timeoutMs) {
    {
        std::unique_lock lock(FQueueLock);
        FQueueChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return !FQueue.empty(); });
    }
    return RunPending();
}

void TManualEventLoop::Advance(int milliseconds) {
    const std::int64_t until = FNow + std::max(milliseconds, 0);
    RunPending();
    while (TManualTimer* timer = NextDueTimer(until)) {
        FNow = std::max(FNow, timer->DueAt());
        timer->Tick();
        RunPending();
    }
    FNow = std::max(FNow, until); // a nested Advance inside a tick may have gone further
}

void TManualEventLoop::Register(TManualTimer* timer) {
    FTimers.push_back(timer);
}

void TManualEventLoop::Unregister(TManualTimer* timer) {
    FTimers.erase(std::remove(FTimers.begin(), FTimers.end(), timer), FTimers.end());
}

TManualEventLoop::TManualTimer* TManualEventLoop::NextDueTimer(std::int64_t until) const {
    TManualTimer* next = nullptr;
    for (TManualTimer* timer : FTimers) {
        if (timer->Armed() && timer->DueAt() <= until &&
            (next == nullptr || timer->DueAt() < next->DueAt())) {
            next = timer;
        }
    }
    return next;
}

} // namespace tal::core
