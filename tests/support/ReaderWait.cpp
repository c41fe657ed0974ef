/*
 * Blocks in the service's own status call until one reader shows the wanted card state. Each round
 * hands back the state last seen, so the next call returns on a further change or when the
 * remaining time is up. The loop leaves by match, deadline or error, and all three pass the
 * release of the context.
 */
#include "support/ReaderWait.h"

#include "pcsc/scardman.h"

#include <chrono>

namespace tal::testing {

bool WaitForReaderState(const std::string& readerName, TCardPresence wanted, int timeoutMs) {
    const pcsc::TSCardLibrary& library = pcsc::SCardLib();
    SCARDCONTEXT context = 0;
    if (library.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
        SCARD_S_SUCCESS) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    SCARD_READERSTATE state{};
    state.szReader = readerName.c_str();
    // Makes the first call report the present state at once, so a state already reached needs no
    // change to be noticed.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        const LONG result =
            library.SCardGetStatusChange(context, static_cast<DWORD>(left.count()), &state, 1);
        if (result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT) {
            break;
        }
        const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0 && state.cbAtr > 0;
        // Both sides are truth values: for cpAbsent the right side is false, so a card without an
        // ATR satisfies a wait for absence.
        if (present == (wanted == TCardPresence::cpPresent)) {
            reached = true;
            break;
        }
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
    library.SCardReleaseContext(context);
    return reached;
}

} // namespace tal::testing
