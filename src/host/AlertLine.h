// The program's alert header and how an alert reads on standard error, where an alert goes when
// no desktop shows it.
#pragma once

#include <iosfwd>
#include <string>

namespace tal::host {

inline constexpr const char* AlertHeader = "Lecture de carte KORVANE";
inline constexpr int AlertDurationMs = 3500;

// "taljscard: <header>: <message>"
void WriteAlertLine(std::ostream& out, const std::string& message);

} // namespace tal::host
