/*
 * Takes a readable console mode as the sign of a terminal, and clears only the echo flag while a
 * TNoEcho lives.
 */
#include "host/ConsoleEcho.h"

#include <windows.h>

namespace tal::host {

bool StandardInputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

TNoEcho::TNoEcho() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // If either mode call fails, FActive stays false and the destructor leaves the console alone.
    if (::GetConsoleMode(input, &mode) != 0) {
        FSaved = mode;
        FActive = ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
}

TNoEcho::~TNoEcho() {
    if (FActive) {
        ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(FSaved));
    }
}

} // namespace tal::host
