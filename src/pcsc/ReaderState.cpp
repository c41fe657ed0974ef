/*
 * Translates between the layer's enumerations and the numbers PC/SC uses, and gives names for
 * protocols and share modes. The functions keep no state. An enumeration member without a PC/SC
 * counterpart becomes a refusal value instead of an exception, so the caller meets the error when
 * the service rejects it.
 */
#include "pcsc/ReaderState.h"

#include "pcsc/PcscApi.h"

namespace tal::pcsc {

namespace {

// Only the low 32 bits are set, even where DWORD is 64 bits wide.
constexpr DWORD Refused = 0xFFFFFFFFu;

} // namespace

TReaderState StatesFromFlags(DWORD flags) {
    TReaderState state;
    // With a card present only the card's own qualifiers count, and the reader flags further down
    // are not looked at. PRESENT with INUSE (0x0120) gives rsCardPresent and rsShared, which is
    // 0x0140 in the set's own bits.
    if ((flags & SCARD_STATE_PRESENT) != 0) {
        state = {rsCardPresent};
        if ((flags & SCARD_STATE_EXCLUSIVE) != 0) {
            state = state + TReaderState{rsExclusive};
        }
        if ((flags & SCARD_STATE_INUSE) != 0) {
            state = state + TReaderState{rsShared};
        }
        if ((flags & SCARD_STATE_MUTE) != 0) {
            state = state + TReaderState{rsMute};
        }
        if ((flags & SCARD_STATE_UNPOWERED) != 0) {
            state = state + TReaderState{rsUnpowered};
        }
        return state;
    }
    // Without a card these flags add up independently; if none is set, the result is the empty
    // set, not rsUnaware.
    if ((flags & SCARD_STATE_IGNORE) != 0) {
        state = state + TReaderState{rsIgnore};
    }
    if ((flags & SCARD_STATE_UNKNOWN) != 0) {
        state = state + TReaderState{rsReaderUnknown};
    }
    if ((flags & SCARD_STATE_UNAVAILABLE) != 0) {
        state = state + TReaderState{rsUnavailable};
    }
    if ((flags & SCARD_STATE_EMPTY) != 0) {
        state = state + TReaderState{rsEmpty};
    }
    return state;
}

DWORD ScopeToPCSC(TDatabaseScope scope) {
    switch (scope) {
    case dsUser:
        return SCARD_SCOPE_USER;
    case dsTerminal:
        return SCARD_SCOPE_TERMINAL;
    case dsSystem:
        return SCARD_SCOPE_SYSTEM;
    case dsNone:
        break;
    }
    // Reached by dsNone and also by a number outside the enumeration.
    return Refused;
}

DWORD ShareModeToPCSC(TShareMode mode) {
    switch (mode) {
    case smShared:
        return SCARD_SHARE_SHARED;
    case smExclusive:
        return SCARD_SHARE_EXCLUSIVE;
    case smDirect:
        return SCARD_SHARE_DIRECT;
    case smNone:
        break;
    }
    return Refused;
}

DWORD ProtocolToPCSC(TProtocol protocol) {
    switch (protocol) {
    case prT0:
        return SCARD_PROTOCOL_T0;
    case prT1:
        return SCARD_PROTOCOL_T1;
    case prRaw:
        return SCARD_PROTOCOL_RAW;
    case prUndefined:
        return SCARD_PROTOCOL_UNDEFINED;
    case prDefault:
        // pcsc-lite has no "default protocol" value; any protocol the card offers is its meaning.
        return SCARD_PROTOCOL_ANY;
    case prNone:
        break;
    }
    return Refused;
}

DWORD DispositionToPCSC(TDisposition disposition) {
    switch (disposition) {
    case diLeave:
        return SCARD_LEAVE_CARD;
    case diReset:
        return SCARD_RESET_CARD;
    case diUnpower:
        return SCARD_UNPOWER_CARD;
    case diEject:
        return SCARD_EJECT_CARD;
    // Swallowing is not offered here and is refused just like diNone.
    case diSwallow:
    case diNone:
        break;
    }
    return Refused;
}

TProtocol PCSCToProtocol(DWORD protocol) {
    // Whole values are compared, not single bits: T0 and T1 together (1 | 2 = 3) equal
    // SCARD_PROTOCOL_ANY and give prDefault.
    switch (protocol) {
    case SCARD_PROTOCOL_UNDEFINED:
        return prUndefined;
    case SCARD_PROTOCOL_T0:
        return prT0;
    case SCARD_PROTOCOL_T1:
        return prT1;
    case SCARD_PROTOCOL_RAW:
        return prRaw;
    case SCARD_PROTOCOL_ANY:
        return prDefault;
    default:
        return prNone;
    }
}

const char* ProtocolName(TProtocol protocol) {
    static constexpr const char* Names[] = {"T0", "T1", "Raw", "Undefined", "Default", "None"};
    // The table must keep the order of TProtocol; a number past prNone reads as "None".
    return Names[protocol <= prNone ? protocol : prNone];
}

const char* ShareModeName(TShareMode mode) {
    static constexpr const char* Names[] = {"Shared", "Exclusive", "Direct", "None"};
    // Same rule for TShareMode: 7 is above smNone (3), so entry 3 is used.
    return Names[mode <= smNone ? mode : smNone];
}

} // namespace tal::pcsc
