/*
 * Lets other threads hand work to Qt's loop and gives the program timers that tick on it. Post
 * puts the work in the queue and then writes to an eventfd; the notifier on that descriptor wakes
 * the loop, which empties the counter and runs what is queued. Work and timer ticks both go
 * through RunGuarded.
 */
#include "host/QtEventLoop.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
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
        // The lambda keeps this, which is sound because the QTimer is the sender and a member: the
        // connection ends with it.
        QObject::connect(FTimer.get(), &QTimer::timeout, FTimer.get(),
                         [this] { RunGuarded([this] { Fire(); }); });
    }

protected:
    void ScheduleChanged() override {
        if (Enabled()) {
            // Starting a running QTimer restarts it, so a changed interval counts from now.
            FTimer->start(Interval());
        } else {
            FTimer->stop();
        }
    }

private:
    std::unique_ptr<QTimer> FTimer;
};

} // namespace

TQtEventLoop::TQtEventLoop() : FContext(std::make_unique<QObject>()) {
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0) {
        throw std::runtime_error("cannot create the event loop's wake-up descriptor");
    }
    FWakeNotifier = std::make_unique<QSocketNotifier>(FWake, QSocketNotifier::Read);
    QObject::connect(FWakeNotifier.get(), &QSocketNotifier::activated, FWakeNotifier.get(), [this] {
        std::uint64_t count = 0;
        // The counter is emptied before the queue is run. Work pushed during the run writes again
        // and wakes the loop once more; the other order could lose that wake-up.
        [[maybe_unused]] const ssize_t got = ::read(FWake, &count, sizeof count);
        FQueue.RunAll(RunGuarded);
    });
}

TQtEventLoop::~TQtEventLoop() {
    // The notifier must go before its descriptor is closed, or Qt would watch a closed number.
    FWakeNotifier.reset();
    ::close(FWake);
}

void TQtEventLoop::Post(std::function<void()> work) {
    // Pushed before the wake-up is written, so the loop finds the work when it wakes. Several
    // posts may share one wake-up.
    FQueue.Push(std::move(work));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
}

std::unique_ptr<core::TTimer> TQtEventLoop::CreateTimer() {
    return std::make_unique<TQtTimer>();
}

bool TQtEventLoop::IsLoopThread() const {
    // FContext belongs to the thread that built the loop, and is kept for this comparison.
    return QThread::currentThread() == FContext->thread();
}

} // namespace tal::host
