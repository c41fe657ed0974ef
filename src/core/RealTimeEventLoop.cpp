/*
 * Runs posted work and timers on one thread against the steady clock, for as long as RunUntil is
 * running. Each round of RunUntil runs the queue, asks done, checks the limit, and then either
 * ticks one due timer or sleeps on the queue until something may be due. Timers register their
 * address with the loop for their lifetime, so the loop must outlive them.
 */
#include "core/RealTimeEventLoop.h"

#include <algorithm>

namespace tal::core {

class TRealTimeEventLoop::TRealTimeTimer final : public TTimer {
public:
    explicit TRealTimeTimer(TRealTimeEventLoop& loop) : FLoop(loop) { FLoop.Register(this); }
    ~TRealTimeTimer() override { FLoop.Unregister(this); }
    TRealTimeTimer(const TRealTimeTimer&) = delete;
    TRealTimeTimer& operator=(const TRealTimeTimer&) = delete;

    // FDueAt is also set when a disabled timer's schedule changes, so it counts only while the
    // timer is enabled.
    bool Armed() const { return Enabled(); }
    TClock::time_point DueAt() const { return FDueAt; }

    void Tick() {
        // The next period counts from this tick, as on a GUI timer.
        Rearm();
        Fire();
    }

protected:
    void ScheduleChanged() override { Rearm(); }

private:
    // Missed periods are not made up: a timer of 100 ms due at 100 but ticked at 350 is next due
    // at 450.
    void Rearm() { FDueAt = TClock::now() + std::chrono::milliseconds(std::max(Interval(), 1)); }

    TRealTimeEventLoop& FLoop;
    TClock::time_point FDueAt{};
};

TRealTimeEventLoop::TRealTimeEventLoop() : FLoopThread(std::this_thread::get_id()) {}

TRealTimeEventLoop::~TRealTimeEventLoop() = default;

void TRealTimeEventLoop::Post(std::function<void()> work) {
    FQueue.Push(std::move(work));
}

std::unique_ptr<TTimer> TRealTimeEventLoop::CreateTimer() {
    return std::make_unique<TRealTimeTimer>(*this);
}

bool TRealTimeEventLoop::IsLoopThread() const {
    return std::this_thread::get_id() == FLoopThread;
}

bool TRealTimeEventLoop::RunUntil(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit,
                                  std::chrono::milliseconds pollPeriod) {
    TAL_ASSERT_LOOP_THREAD(*this);
    const auto runWork = [](const std::function<void()>& work) { work(); };
    const TClock::time_point end = TClock::now() + limit;
    for (;;) {
        FQueue.RunAll(runWork);
        // Asked before the limit is checked, so work that finished just as time ran out still
        // counts as done, and a limit of 0 still gives one round.
        if (done()) {
            return true;
        }
        const TClock::time_point now = TClock::now();
        if (now >= end) {
            return false;
        }
        if (TRealTimeTimer* timer = NextArmedTimer(); timer != nullptr && timer->DueAt() <= now) {
            timer->Tick();
            // Just one timer ticks per round, so that work it posted runs, and done is asked,
            // before the next timer has its turn.
            continue;
        }
        // The poll period bounds the sleep because done may turn true without any work being
        // posted.
        TClock::time_point wakeAt = std::min(end, now + pollPeriod);
        if (const TRealTimeTimer* timer = NextArmedTimer()) {
            wakeAt = std::min(wakeAt, timer->DueAt());
        }
        // Rounded up: 2.3 ms becomes a wait of 3. Rounding down would turn the last 0.3 ms into
        // waits of 0 and spin until the timer is due.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
        FQueue.WaitForWork(static_cast<int>(wait.count()));
    }
}

void TRealTimeEventLoop::Register(TRealTimeTimer* timer) {
    FTimers.push_back(timer);
}

void TRealTimeEventLoop::Unregister(TRealTimeTimer* timer) {
    FTimers.erase(std::remove(FTimers.begin(), FTimers.end(), timer), FTimers.end());
}

TRealTimeEventLoop::TRealTimeTimer* TRealTimeEventLoop::NextArmedTimer() const {
    TRealTimeTimer* next = nullptr;
    for (TRealTimeTimer* timer : FTimers) {
        // Of timers due at the same moment the one registered first is taken.
        if (timer->Armed() && (next == nullptr || timer->DueAt() < next->DueAt())) {
            next = timer;
        }
    }
    return next;
}

} // namespace tal::core
