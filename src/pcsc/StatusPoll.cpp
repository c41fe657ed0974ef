#include "pcsc/StatusPoll.h"

#include "pcsc/scardman.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tal::pcsc {

LONG PollStatusNow(SCARDCONTEXT context, SCARD_READERSTATE* records, DWORD count) {
    constexpr DWORD ChangedBit = SCARD_STATE_CHANGED;
    std::vector<SCARD_READERSTATE> unaware(records, records + count);
    for (SCARD_READERSTATE& record : unaware) {
        record.dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // A zero-timeout wait on records all marked unaware answers at once; a timeout here is the
    // service's answer for "no reader record", passed on as "nothing changed".
    if (SCARD_CALL_ANSWERING({SCARD_E_TIMEOUT}, GetStatusChange, context, DWORD{0}, unaware.data(),
                             count) == SCARD_E_TIMEOUT) {
        return SCARD_E_TIMEOUT;
    }
    bool anyChanged = false;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD now = unaware[i].dwEventState & ~ChangedBit;
        // The event counter in the upper 16 bits is part of the comparison, as in the service's
        // own: a card pulled and put back between two polls is still a change.
        const bool changed = now != (records[i].dwCurrentState & ~ChangedBit);
        records[i].dwEventState = now | (changed ? ChangedBit : 0);
        records[i].cbAtr = unaware[i].cbAtr;
        std::copy(std::begin(unaware[i].rgbAtr), std::end(unaware[i].rgbAtr),
                  std::begin(records[i].rgbAtr));
        anyChanged = anyChanged || changed;
    }
    return anyChanged ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

} // namespace tal::pcsc
