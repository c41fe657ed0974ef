#include "host/QtEventLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <exception>
#include <future>
#include <iostream>

namespace tal::host {

namespace {

// Nothing may leave a Qt event handler by an exception: it is reported and the loop goes on.
void RunGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        std::cerr << "taljscard: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "taljscard: unknown failure in the event loop" << std::endl;
    }
}

class TQtTimer final : public core::TTimer {
public:
    // Made on the loop thread, where its ticks then run.
    TQtTimer() : FTimer(std::make_unique<QTimer>()) {
        QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(),
                         [this] { RunGuarded([this] { Fire(); }); });
    }

protected:
    void ScheduleChanged() override {
        if (Enabled()) {
            FTimer->start(Interval());
        } else {
            FTimer->stop();
        }
    }

private:
    std::unique_ptr<QTimer> FTimer;
};

} // namespace

TQtEventLoop::TQtEventLoop() : FContext(std::make_unique<QObject>()) {}

TQtEventLoop::~TQtEventLoop() = default;

void TQtEventLoop::Post(std::function<void()> work) {
    QMetaObject::invokeMethod(
        FContext.get(), [work = std::move(work)] { RunGuarded(work); }, Qt::QueuedConnection);
}

void TQtEventLoop::RunAndWait(std::function<void()> work) {
    if (IsLoopThread()) {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        FContext.get(),
        [done, work = std::move(work)] {
            try {
                work();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    finished.get();
}

std::unique_ptr<core::TTimer> TQtEventLoop::CreateTimer() {
    return std::make_unique<TQtTimer>();
}

bool TQtEventLoop::IsLoopThread() const {
    return QThread::currentThread() == FContext->thread();
}

} // namespace tal::host
