// The reader choice of the desktop program: the reader dialog, shown on the GUI thread whatever
// thread asks (a card's reading thread does). A thread that waits for the user is let go with
// "no reader chosen" when the program closes, so that the reading threads can be ended while
// the dialog is still open.
#pragma once

#include "core/EventLoop.h"

#include <functional>
#include <memory>
#include <string>

namespace tal::host {

class TDialogReaderChoice {
public:
    using TDialog = std::function<std::string(const std::string& currentReaderName)>;

    // loop: the GUI thread's event loop, where the dialog is shown; the dialog: the reader
    // dialog unless a test gives another.
    explicit TDialogReaderChoice(core::IEventLoop& loop, TDialog dialog = {});
    // Lets every waiting thread go.
    ~TDialogReaderChoice();
    TDialogReaderChoice(const TDialogReaderChoice&) = delete;
    TDialogReaderChoice& operator=(const TDialogReaderChoice&) = delete;

    // The choice for the card components: the reader chosen, or "" for none. Any thread; the
    // GUI thread must be running its event loop for a call from another thread to be answered.
    std::function<std::string(const std::string&)> Choice() const;
    // From now on every call answers "" at once, and every waiting one returns "".
    void Close();

private:
    struct TShared;
    core::IEventLoop& FLoop;
    std::shared_ptr<TShared> FShared;
};

} // namespace tal::host
