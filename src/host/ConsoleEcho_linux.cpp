#include "host/ConsoleEcho.h"

#include <termios.h>
#include <unistd.h>

namespace tal::host {

bool StandardInputIsTerminal() {
    return ::isatty(STDIN_FILENO) != 0;
}

TNoEcho::TNoEcho() {
    termios current{};
    if (::tcgetattr(STDIN_FILENO, &current) == 0) {
        FSaved = current.c_lflag;
        current.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        FActive = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &current) == 0;
    }
}

TNoEcho::~TNoEcho() {
    termios current{};
    if (FActive && ::tcgetattr(STDIN_FILENO, &current) == 0) {
        current.c_lflag = static_cast<tcflag_t>(FSaved);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &current);
    }
}

} // namespace tal::host
