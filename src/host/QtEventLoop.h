// The event-loop layer on Qt's loop: posted work and timers run on the thread of the
// QCoreApplication.
#pragma once

#include "core/EventLoop.h"

#include <memory>

class QObject;

namespace tal::host {

class TQtEventLoop final : public core::IEventLoop {
public:
    // Needs a QCoreApplication; the loop thread is the thread that made it.
    TQtEventLoop();
    ~TQtEventLoop() override;
    TQtEventLoop(const TQtEventLoop&) = delete;
    TQtEventLoop& operator=(const TQtEventLoop&) = delete;

    void Post(std::function<void()> work) override;
    void RunAndWait(std::function<void()> work) override;
    std::unique_ptr<core::TTimer> CreateTimer() override;
    bool IsLoopThread() const override;

private:
    std::unique_ptr<QObject> FContext;
};

} // namespace tal::host
