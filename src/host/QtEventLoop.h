// The event-loop layer on Qt's loop: posted work and timers run on the thread of the
// QCoreApplication. Posted work waits in a queue of our own and an eventfd wakes the loop, so
// every hand-over between threads goes through a mutex and a descriptor, which the thread
// sanitizer sees (Qt's own queue is not built for it).
#pragma once

#include "core/EventLoop.h"
#include "core/WorkQueue.h"

#include <memory>

class QObject;
class QSocketNotifier;

namespace tal::host {

class TQtEventLoop final : public core::IEventLoop {
public:
    // Needs a QCoreApplication; the loop thread is the thread that made it.
    TQtEventLoop();
    ~TQtEventLoop() override;
    TQtEventLoop(const TQtEventLoop&) = delete;
    TQtEventLoop& operator=(const TQtEventLoop&) = delete;

    void Post(std::function<void()> work) override;
    std::unique_ptr<core::TTimer> CreateTimer() override;
    bool IsLoopThread() const override;

private:
    std::unique_ptr<QObject> FContext;
    int FWake = -1;
    std::unique_ptr<QSocketNotifier> FWakeNotifier;
    core::TWorkQueue FQueue;
};

} // namespace tal::host
