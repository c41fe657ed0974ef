// Wakes a reader watch the moment the smart-card service reports a change, instead of at the
// watch's next tick: a thread of its own, on a context of its own, blocks in
// SCardGetStatusChange (asking again every two seconds) over every reader the service lists and the
// service's plug-and-play pseudo-reader, so that cards inserted or removed and readers plugged in
// or pulled out all end the wait. It only says "something changed"; the watch then makes its
// ordinary pass on its own thread, so what the watch reports, and in which order, is unchanged.
//
// Each time it has read the states it is about to wait on it wakes the watch once, so that a
// change made before that read is not missed. It gives up, wakes the watch a last time and
// leaves it to its timer, when the service cannot do this: no plug-and-play pseudo-reader, a
// wait that returns at once without a change, or a service that went away (a new watch makes a
// new waker).
#pragma once

#include "pcsc/PcscApi.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tal::pcsc {

// The name under which PC/SC services report reader arrivals and removals.
inline constexpr const char* PnPNotificationReader = "\\\\?PnP?\\Notification";

class TStatusWaker {
public:
    // wake is called on the waker's thread after each change the service reported.
    explicit TStatusWaker(std::function<void()> wake);
    // Ends the wait (SCardCancel on the waker's context) and the thread.
    ~TStatusWaker();
    TStatusWaker(const TStatusWaker&) = delete;
    TStatusWaker& operator=(const TStatusWaker&) = delete;

    // Whether every change from now on will wake the watch: the waker has read the states it
    // waits on, and has not given up. Until then, and after, only a timer sees changes.
    bool Watching() const { return FWatching.load(); }

private:
    void Run(const std::stop_token& stop);
    // Waits on the readers listed now until the list itself changes; false to give up.
    bool WatchReaderList(const std::stop_token& stop, SCARDCONTEXT context);

    std::function<void()> FWake;
    std::mutex FLock;
    std::condition_variable FFinishedChanged;
    SCARDCONTEXT FContext = 0; // the context being waited on, for the cancel; FLock
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FWatching{false};
    std::jthread FThread;
};

} // namespace tal::pcsc
