// A moment as local time text in a strftime format ("%d/%m/%Y %H:%M:%S" for the log, a compact
// stamp for file names).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace tal::core {

std::string FormatLocalTime(std::chrono::system_clock::time_point time, const char* format);
// The broken-down local time of a moment, for formats that depend on it.
std::tm LocalTimeOf(std::chrono::system_clock::time_point time);
// The same in universal time.
std::tm UtcTimeOf(std::chrono::system_clock::time_point time);

} // namespace tal::core
