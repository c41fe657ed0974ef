// A repeating timer that belongs to an event loop: fires OnTimer on the loop thread every
// Interval milliseconds while enabled. A tick never starts while the previous one still runs.
#pragma once

#include <functional>

namespace tal::core {

class TTimer {
public:
    virtual ~TTimer() = default;
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    std::function<void()> OnTimer;

    int Interval() const { return FInterval; }
    // Restarts the period when the timer is enabled, as a changed interval does on a GUI timer.
    void SetInterval(int milliseconds);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool enabled);

protected:
    TTimer() = default;
    // Called by the loop when the period has elapsed; skips the tick when one is running.
    void Fire();
    // Lets the backend (re)arm or disarm itself after Interval or Enabled changed.
    virtual void ScheduleChanged() = 0;

private:
    int FInterval = 1000;
    bool FEnabled = false;
    bool FInTick = false;
};

} // namespace tal::core
