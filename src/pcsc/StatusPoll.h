// A status poll that does not wait: the current state of each reader, with SCARD_STATE_CHANGED
// set where it differs from the record's dwCurrentState, as SCardGetStatusChange with a zero
// timeout answers. pcsc-lite handles a zero timeout by registering for the service's events and
// unregistering again, two round trips in which it spins (about a millisecond of CPU); asking
// for the states as an unaware caller returns at once, and the comparison is made here.
#pragma once

#include "pcsc/PcscApi.h"

namespace tal::pcsc {

// SCARD_S_SUCCESS when a reader changed, SCARD_E_TIMEOUT when none did; any other answer of the
// service raises ESCardError naming SCardGetStatusChange.
// dwEventState, cbAtr and rgbAtr of every record are filled in either case of the first two.
LONG PollStatusNow(SCARDCONTEXT context, SCARD_READERSTATE* records, DWORD count);

} // namespace tal::pcsc
