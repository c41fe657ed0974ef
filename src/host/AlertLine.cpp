/*
 * Writes one alert as a single prefixed line and flushes it at once.
 */
#include "host/AlertLine.h"

#include <ostream>

namespace tal::host {

void WriteAlertLine(std::ostream& out, const std::string& message) {
    out << "taljscard: " << AlertHeader << ": " << message << std::endl;
}

} // namespace tal::host
