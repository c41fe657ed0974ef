// The enumerations of the PC/SC object layer and their PC/SC values: reader states, database
// scope, share mode, protocol and disposition.
#pragma once

#include "pcsc/PcscApi.h"

#include <cstdint>
#include <initializer_list>

namespace tal::pcsc {

enum TReaderStates : std::uint8_t {
    rsNoReader,
    rsIgnore,
    rsUnaware,
    rsReaderUnknown,
    rsUnavailable,
    rsEmpty,
    rsCardPresent,
    rsExclusive,
    rsShared,
    rsUnpowered,
    rsMute
};

// A set of TReaderStates in 16 bits, member n being bit n.
class TReaderState {
public:
    constexpr TReaderState() = default;
    constexpr TReaderState(std::initializer_list<TReaderStates> members) {
        for (TReaderStates member : members) {
            FBits = static_cast<std::uint16_t>(FBits | Bit(member));
        }
    }
    static constexpr TReaderState FromBits(std::uint16_t bits) {
        TReaderState state;
        state.FBits = bits;
        return state;
    }

    constexpr bool Contains(TReaderStates member) const { return (FBits & Bit(member)) != 0; }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr bool Intersects(TReaderState other) const { return (FBits & other.FBits) != 0; }
    constexpr std::uint16_t Bits() const { return FBits; }
    constexpr TReaderState operator-(TReaderState other) const {
        return FromBits(static_cast<std::uint16_t>(FBits & ~other.FBits));
    }
    constexpr TReaderState operator+(TReaderState other) const {
        return FromBits(static_cast<std::uint16_t>(FBits | other.FBits));
    }
    constexpr bool operator==(const TReaderState&) const = default;

private:
    static constexpr std::uint16_t Bit(TReaderStates member) {
        return static_cast<std::uint16_t>(1u << member);
    }
    std::uint16_t FBits = 0;
};

// The reader states of a PC/SC event state (SCARD_STATE_* bits); the changed bit, the ATR-match
// bit and the event counter in the upper 16 bits are not states.
TReaderState StatesFromFlags(DWORD flags);

enum TDatabaseScope : std::uint8_t { dsUser, dsTerminal, dsSystem, dsNone };
enum TShareMode : std::uint8_t { smShared, smExclusive, smDirect, smNone };
enum TProtocol : std::uint8_t { prT0, prT1, prRaw, prUndefined, prDefault, prNone };
enum TDisposition : std::uint8_t { diLeave, diReset, diUnpower, diEject, diSwallow, diNone };

// The PC/SC values; 0xFFFFFFFF for the members the service must refuse (dsNone, smNone, …).
DWORD ScopeToPCSC(TDatabaseScope scope);
DWORD ShareModeToPCSC(TShareMode mode);
DWORD ProtocolToPCSC(TProtocol protocol);
DWORD DispositionToPCSC(TDisposition disposition);
TProtocol PCSCToProtocol(DWORD protocol);

const char* ProtocolName(TProtocol protocol);
const char* ShareModeName(TShareMode mode);

} // namespace tal::pcsc
