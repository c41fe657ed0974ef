// The reader selection dialog in plain Win32, modal, as the Qt one on Linux: the readers of the
// smart-card service with their states and ATRs (read again every second), narrowed by reader
// groups (the section that "&More >>" / "&Less <<" shows, with "&Select All" / "&Deselect All")
// and by an ATR filter (its own page: ATR and mask as hex text, their byte counts, "Co&py" of
// the selected reader's ATR). Run on the thread that owns the owner window.
#pragma once

#include <atomic>
#include <string>

namespace tal::host {

class TReaderDialogWin {
public:
    // The reader chosen with OK, or "" when cancelled or closed. current: the reader selected at
    // first (none when it is not listed).
    std::string Run(void* owner, const std::string& current);
    // Any thread: ends a running dialog as Cancel does.
    void Close();

private:
    std::atomic<void*> FWindow{nullptr};
};

} // namespace tal::host
