#include "pcsc/StatusWaker.h"

#include "pcsc/SCardContext.h"
#include "pcsc/scardman.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tal::pcsc {

namespace {

constexpr DWORD ChangedBit = SCARD_STATE_CHANGED;

// pcsc-lite 1.9.9's client library keeps the reader states of every context of the process in
// one unguarded table, so a wait begun while another thread's older answer lands there compares
// against that and misses the change it should end on. Waiting a bounded time and asking again
// reads the service's states afresh: such a change is seen this much later at worst, and an idle
// program asks the service once per period.
constexpr DWORD RecheckPeriodMs = 2000;

} // namespace

TStatusWaker::TStatusWaker(std::function<void()> wake)
    : FWake(std::move(wake)), FThread([this](const std::stop_token& stop) { Run(stop); }) {}

TStatusWaker::~TStatusWaker() {
    FThread.request_stop();
    // A cancel reaches only a wait under way (pcsc-lite does not keep it for the next one), so
    // it is repeated until the thread has seen the stop.
    std::unique_lock lock(FLock);
    while (!FFinished) {
        if (FContext != 0) {
            SCardLib().SCardCancel(FContext);
        }
        FFinishedChanged.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void TStatusWaker::Run(const std::stop_token& stop) {
    try {
        TSCardContext context = TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        {
            std::lock_guard lock(FLock);
            FContext = context.Handle();
        }
        while (!stop.stop_requested() && WatchReaderList(stop, context.Handle())) {
        }
        std::lock_guard lock(FLock);
        FContext = 0; // before the context goes
    } catch (...) {
        // No context (no service): the watch's timer is all there is.
    }
    FWatching = false;
    if (!stop.stop_requested()) {
        // The watch's timer takes over; a pass now sees at once what made the waker give up
        // (a service gone, say) rather than at the next tick.
        FWake();
    }
    std::lock_guard lock(FLock);
    FContext = 0;
    FFinished = true;
    FFinishedChanged.notify_all();
}

bool TStatusWaker::WatchReaderList(const std::stop_token& stop, SCARDCONTEXT context) {
    const std::vector<std::string> names = ListedReaderNames(context);
    std::vector<SCARD_READERSTATE> records(names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        records[i].szReader = names[i].c_str();
    }
    records.back().szReader = PnPNotificationReader;
    for (SCARD_READERSTATE& record : records) {
        record.dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // The states as they are now; only what changes after this wakes the watch.
    const auto count = static_cast<DWORD>(records.size());
    LONG result = SCardLib().SCardGetStatusChange(context, 0, records.data(), count);
    if ((result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT) ||
        (records.back().dwEventState & SCARD_STATE_UNKNOWN) != 0) {
        return false; // no plug-and-play pseudo-reader, or no service
    }
    for (SCARD_READERSTATE& record : records) {
        record.dwCurrentState = record.dwEventState & ~ChangedBit;
    }
    // From here on every change ends the wait below; one pass covers what changed before.
    FWatching = true;
    FWake();
    while (!stop.stop_requested()) {
        result = SCardLib().SCardGetStatusChange(context, RecheckPeriodMs, records.data(), count);
        if (stop.stop_requested()) {
            return false;
        }
        if (result == SCARD_E_CANCELLED || result == SCARD_E_TIMEOUT) {
            continue; // cancelled by someone else, or time to ask again; only a stop ends it
        }
        if (result != SCARD_S_SUCCESS) {
            return false; // a service that does not wait, or one that went away
        }
        bool changed = false;
        for (SCARD_READERSTATE& record : records) {
            const DWORD now = record.dwEventState & ~ChangedBit;
            changed = changed || now != record.dwCurrentState;
            record.dwCurrentState = now;
        }
        if (!changed) {
            return false; // it answered at once with nothing new: waiting would spin
        }
        FWake();
        if ((records.back().dwEventState & ChangedBit) != 0) {
            return true; // readers came or went: list them again
        }
    }
    return false;
}

} // namespace tal::pcsc
