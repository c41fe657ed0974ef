/*
 * Drives timers and posted work from a clock that moves when Advance is called. Timers enter their
 * address in the loop's list when made and leave it when destroyed; Advance picks the earliest due
 * one, sets the clock to its time, ticks it and runs what was posted. Post puts work into the
 * queue that RunPending empties.
 */
#include "core/ManualEventLoop.h"

#include <algorithm>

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
        // Fires after the new due time is set, so that a schedule change made by the handler is
        // not overwritten.
        Fire();
    }

protected:
    void ScheduleChanged() override {
        // At least 1 ms: with a period of 0 a timer would stay due at the same moment and Advance
        // would never end.
        FDueAt = Enabled() ? FLoop.FNow + std::max(Interval(), 1) : -1;
    }

private:
    TManualEventLoop& FLoop;
    std::int64_t FDueAt = -1;
};

TManualEventLoop::TManualEventLoop() : FLoopThread(std::this_thread::get_id()) {}

TManualEventLoop::~TManualEventLoop() = default;

void TManualEventLoop::Post(std::function<void()> work) {
    FQueue.Push(std::move(work));
}

std::unique_ptr<TTimer> TManualEventLoop::CreateTimer() {
    return std::make_unique<TManualTimer>(*this);
}

bool TManualEventLoop::IsLoopThread() const {
    return std::this_thread::get_id() == FLoopThread;
}

int TManualEventLoop::RunPending() {
    TAL_ASSERT_LOOP_THREAD(*this);
    return FQueue.RunAll([](const std::function<void()>& work) { work(); });
}

int TManualEventLoop::WaitAndRunPending(int timeoutMs) {
    FQueue.WaitForWork(timeoutMs);
    return RunPending();
}

// A timer of 30 ms enabled at time 0 ticks at 30, 60 and 90 during Advance(100); its next tick is
// due at 120 and the clock stops at 100.
void TManualEventLoop::Advance(int milliseconds) {
    TAL_ASSERT_LOOP_THREAD(*this);
    const std::int64_t until = FNow + std::max(milliseconds, 0);
    RunPending();
    // The list is searched afresh each round, because a tick or posted work may create, change or
    // destroy timers.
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
        // With equal due times the timer registered first wins.
        if (timer->Armed() && timer->DueAt() <= until &&
            (next == nullptr || timer->DueAt() < next->DueAt())) {
            next = timer;
        }
    }
    return next;
}

} // namespace tal::core
