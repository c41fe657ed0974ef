// A stand-in for libpcsclite.so.1 with one reader whose state the test sets, for the one thing
// the real service with the virtual readers cannot show: a card reported present before its ATR.
// Tests load it through LD_LIBRARY_PATH in place of the real library.
#include <PCSC/winscard.h>

#include <cstring>

namespace {

DWORD ReaderEventState = SCARD_STATE_EMPTY;
DWORD ReaderAtrLength = 0;
DWORD EventCounter = 0;
bool ReaderAttached = true;
constexpr char ReaderList[] = "Fake Reader 0\0";
constexpr SCARDCONTEXT FakeContext = 0x1234;

} // namespace

extern "C" {

// The test's control: the next polls report this state (PRESENT, EMPTY, …) and ATR length.
__attribute__((visibility("default"))) void FakeSetReaderState(DWORD eventState, DWORD atrLength) {
    ReaderEventState = eventState;
    ReaderAtrLength = atrLength;
    ++EventCounter;
}

// Whether the one reader is attached (listed) at all.
__attribute__((visibility("default"))) void FakeSetReaderAttached(int attached) {
    ReaderAttached = attached != 0;
}

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    *context = FakeContext;
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT) {
    return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
    if (!ReaderAttached) {
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    if (readers != nullptr) {
        if (*length < sizeof ReaderList) {
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::memcpy(readers, ReaderList, sizeof ReaderList);
    }
    *length = sizeof ReaderList;
    return SCARD_S_SUCCESS;
}

LONG SCardListReaderGroups(SCARDCONTEXT, LPSTR groups, LPDWORD length) {
    static constexpr char Groups[] = "SCard$DefaultReaders\0";
    if (groups != nullptr) {
        std::memcpy(groups, Groups, sizeof Groups);
    }
    *length = sizeof Groups;
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT context, DWORD, SCARD_READERSTATE* states, DWORD count) {
    if (context != FakeContext) {
        return SCARD_E_INVALID_HANDLE;
    }
    // A service without the plug-and-play pseudo-reader, which knows only its one reader.
    for (DWORD i = 0; i < count; ++i) {
        if (std::strcmp(states[i].szReader, "\\\\?PnP?\\Notification") == 0) {
            return SCARD_E_UNKNOWN_READER;
        }
    }
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& state = states[i];
        const DWORD current = ReaderEventState | (EventCounter << 16);
        state.cbAtr = ReaderAtrLength;
        std::memset(state.rgbAtr, 0x3B, ReaderAtrLength);
        if ((state.dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED)) != current) {
            state.dwEventState = current | SCARD_STATE_CHANGED;
            changed = true;
        } else {
            state.dwEventState = current;
        }
    }
    return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

const char* pcsc_stringify_error(const LONG) {
    return "Unknown error: fake";
}

} // extern "C"
