// The program's own files on Windows lie in the machine's program data, Korvane\CardService, as
// the original's did (the current folder where that folder cannot be had).
#pragma once

#include <string>

namespace tal::host {

// The full name of a file there, as UTF-8.
std::string InProgramData(const wchar_t* name);

} // namespace tal::host
