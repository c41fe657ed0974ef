#include "core/Timer.h"

namespace tal::core {

void TTimer::SetInterval(int milliseconds) {
    FInterval = milliseconds < 0 ? 0 : milliseconds;
    ScheduleChanged();
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled == FEnabled) {
        return;
    }
    FEnabled = enabled;
    ScheduleChanged();
}

void TTimer::Fire() {
    if (FInTick || !FEnabled || !OnTimer) {
        return;
    }
    // Restores the flag even when the handler throws, so the timer keeps ticking afterwards.
    struct TickGuard {
        bool& flag;
        explicit TickGuard(bool& f) : flag(f) { flag = true; }
        ~TickGuard() { flag = false; }
        TickGuard(const TickGuard&) = delete;
        TickGuard& operator=(const TickGuard&) = delete;
    } guard(FInTick);
    OnTimer();
}

} // namespace tal::core
