#include "host/ConsoleEcho.h"

#include <array>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace tal::host {

namespace {

// The signals that end a program typed at: each would otherwise leave the terminal without echo.
constexpr std::array<int, 4> EndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the terminal was, for the signal handler (one guard at a time).
termios SavedTerminal{};
std::array<struct sigaction, EndingSignals.size()> SavedActions{};

extern "C" void RestoreTerminalAndEnd(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &SavedTerminal);
    const char newLine = '\n'; // the line typed was not ended
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &newLine, 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

bool StandardInputIsTerminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

TNoEcho::TNoEcho() {
    termios current{};
    if (::tcgetattr(STDIN_FILENO, &current) != 0) {
        return;
    }
    FSaved = current.c_lflag;
    SavedTerminal = current;
    // Ending the program at the prompt gives the terminal its echo back first.
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndEnd;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < EndingSignals.size(); ++i) {
        ::sigaction(EndingSignals[i], &restore, &SavedActions[i]);
    }
    FSignalsTaken = true;
    current.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    FActive = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &current) == 0;
}

TNoEcho::~TNoEcho() {
    termios current{};
    if (FActive && ::tcgetattr(STDIN_FILENO, &current) == 0) {
        current.c_lflag = static_cast<tcflag_t>(FSaved);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &current);
    }
    if (FSignalsTaken) {
        for (std::size_t i = 0; i < EndingSignals.size(); ++i) {
            ::sigaction(EndingSignals[i], &SavedActions[i], nullptr);
        }
    }
}

} // namespace tal::host
