/*
 * Turns SIGINT and SIGTERM into an ordinary quit of the Qt loop. Both signals have to be blocked
 * before TQuitSignals is made, since a signalfd receives only signals that are not delivered the
 * usual way.
 */
#include "host/QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tal::host {

namespace {

sigset_t QuitSignalSet() {
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGTERM);
    return quitSignals;
}

} // namespace

void BlockQuitSignals() {
    const sigset_t quitSignals = QuitSignalSet();
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
}

void UnblockQuitSignals() {
    const sigset_t quitSignals = QuitSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &quitSignals, nullptr);
}

TQuitSignals::TQuitSignals() {
    const sigset_t quitSignals = QuitSignalSet();
    FSignals = ::signalfd(-1, &quitSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (FSignals < 0) {
        throw std::runtime_error("cannot create the descriptor for the quit signals");
    }
    FNotifier = std::make_unique<QSocketNotifier>(FSignals, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(), [this] {
        signalfd_siginfo received{};
        // Reads until nothing is left, so the notifier does not fire again for signals already
        // seen; the non-blocking descriptor ends the loop instead of waiting.
        while (::read(FSignals, &received, sizeof received) == sizeof received) {
        }
        QCoreApplication::quit();
    });
}

TQuitSignals::~TQuitSignals() {
    // The notifier goes first, while its descriptor is still open.
    FNotifier.reset();
    ::close(FSignals);
}

} // namespace tal::host
