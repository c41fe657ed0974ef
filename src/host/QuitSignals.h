// SIGINT and SIGTERM end the program the way the tray menu's "Quitter" does: the event loop
// returns and everything goes down in order. The signals are blocked in every thread and read
// from a signalfd on the loop thread, so no handler runs at an arbitrary moment and no other
// thread touches the loop.
#pragma once

#include <memory>

class QSocketNotifier;

namespace tal::host {

// Blocks SIGINT and SIGTERM in the calling thread; call it first in main, before any thread is
// made, so that every thread inherits the mask.
void BlockQuitSignals();
// Gives them their default effect again, for a command that ends without the event loop (the
// password command: Ctrl+C at its prompt ends it).
void UnblockQuitSignals();

class TQuitSignals final {
public:
    // Needs a QCoreApplication; quits it when one of the signals arrives.
    TQuitSignals();
    ~TQuitSignals();
    TQuitSignals(const TQuitSignals&) = delete;
    TQuitSignals& operator=(const TQuitSignals&) = delete;

private:
    int FSignals = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
};

} // namespace tal::host
