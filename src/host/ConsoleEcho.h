// The console as a password is typed on it: whether standard input is one, and its echo turned
// off for as long as a guard lives. A signal that ends the program meanwhile (Ctrl+C) gives the
// terminal its echo back first.
#pragma once

namespace tal::host {

bool StandardInputIsTerminal();

class TNoEcho {
public:
    TNoEcho();
    ~TNoEcho();
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

private:
    unsigned long FSaved = 0; // the terminal's flags, or the console's mode
    bool FActive = false;
    bool FSignalsTaken = false; // the ending signals restore the echo first (Linux)
};

} // namespace tal::host
