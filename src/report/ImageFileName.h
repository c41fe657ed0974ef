// The name a card's download image is saved under, one convention for the download tool, the
// page stand-in and the JS client: by default C_<YYYYMMDD>_<HHMM>_<SURNAME>_<CARDNUMBER>.DDD,
// close to what fleet software reads. National customs differ, so a pattern may give another
// order or prefix with the same placeholders: {date} (YYYYMMDD), {time} (HHMM, local time),
// {surname} and {card}. A holder's name or card number keeps its letters and digits only, any
// other run becoming one "_"; a field a card lacks leaves no doubled or trailing "_".
#pragma once

#include "report/CardReport.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tal::report {

inline constexpr std::string_view DefaultImageNamePattern = "C_{date}_{time}_{surname}_{card}.DDD";

// Empty when the pattern can name a file, else why not: a folder separator, a placeholder it
// does not know, or nothing of the card's at all.
std::string ImageNamePatternProblem(std::string_view pattern);

// The image's file name (the pattern is one ImageNamePatternProblem accepts); card may be null
// for an image that names no card.
std::string ImageFileName(std::string_view pattern, const TCardReport* card,
                          std::chrono::system_clock::time_point when);

// name in folder, or name with " (1)", " (2)"... before its extension when a file of that name is
// already there: a second download within the same minute does not replace the first.
std::filesystem::path FreeFileName(const std::filesystem::path& folder, const std::string& name);

} // namespace tal::report
