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
    const LONG result = SCardLib().SCardGetStatusChange(context, 0, unaware.data(), count);
    if (result != SCARD_S_SUCCESS) {
        return result;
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
