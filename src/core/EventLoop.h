// The main-thread event loop as the rest of the program sees it: post work to the loop thread,
// run work there and wait for it, and create timers that tick on it. The program implements it
// with Qt; tests use TManualEventLoop, which runs posted work and timers only when told to.
#pragma once

#include "core/Timer.h"

#include <cassert>
#include <functional>
#include <memory>

namespace tal::core {

class IEventLoop {
public:
    virtual ~IEventLoop() = default;

    // Queues work for the loop thread; callable from any thread, never blocks on the loop.
    virtual void Post(std::function<void()> work) = 0;
    // Runs work on the loop thread and returns when it is done; an exception thrown by the
    // work is rethrown to the caller. On the loop thread itself the work runs at once. Built on
    // Post and IsLoopThread.
    void RunAndWait(std::function<void()> work);
    // A new, disabled timer of this loop. The timer must not outlive the loop.
    virtual std::unique_ptr<TTimer> CreateTimer() = 0;
    virtual bool IsLoopThread() const = 0;
};

} // namespace tal::core

// Debug builds check that work meant for the loop thread runs there.
#define TAL_ASSERT_LOOP_THREAD(loop) assert((loop).IsLoopThread())
