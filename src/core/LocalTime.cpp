/*
 * Turns a clock's time point into broken-down local or universal time, and local time into text.
 * The conversions go through time_t, so fractions of a second are lost.
 */
#include "core/LocalTime.h"

namespace tal::core {

std::tm LocalTimeOf(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
#ifdef _WIN32
    // The Windows functions take the result first, the POSIX ones take it last.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

std::tm UtcTimeOf(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    return utc;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time, const char* format) {
    const std::tm local = LocalTimeOf(time);
    char text[64];
    // strftime answers 0 when the text and its terminator do not fit into 64 bytes, so a result
    // longer than 63 characters comes back as an empty string.
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

} // namespace tal::core
