// Runs work that may block for good (a read from a file system that stopped answering: a FUSE
// daemon stopped, a failing stick) on threads of its own, a few at most, and waits for each a
// bounded time. The caller has its answer at the deadline; a thread still blocked then is left
// behind, detached, so that neither the caller nor quitting ever waits for it. Once as many are
// left behind as the limit allows, further work is refused at once instead of started.
//
// The work must own what it touches (capture it by value or shared pointer): it may outlive the
// caller, and this object too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tal::core {

class TAbandonableThreads {
public:
    enum class TWait {
        twDone,     // the work finished within the deadline
        twTimedOut, // it still runs, on a thread left behind
        twNoThread, // not started: every thread allowed is busy (or none could be made)
    };

    TAbandonableThreads(std::size_t maxThreads, std::chrono::milliseconds deadline);
    // Returns at once, whatever still runs.
    ~TAbandonableThreads() = default;
    TAbandonableThreads(const TAbandonableThreads&) = delete;
    TAbandonableThreads& operator=(const TAbandonableThreads&) = delete;

    // Any thread. An exception the work throws is swallowed: the work reports through what it
    // owns.
    TWait Run(std::function<void()> work);
    // Threads running now, finished or not in their caller's eyes.
    std::size_t Running() const;
    void SetDeadline(std::chrono::milliseconds deadline);
    // At quit: every caller still waiting is answered twTimedOut at once, and any later work is
    // refused (twNoThread), so that nothing that waits on a blocked thread holds quitting up.
    void StopWaiting();

private:
    struct TShared;
    std::shared_ptr<TShared> FShared;
};

} // namespace tal::core
