/*
 * Checks a file name pattern, fills it in for one download and finds a name not yet in use in a
 * folder. ImageNamePatternProblem comes first, when a pattern is accepted; ImageFileName then
 * expands it without reporting errors, and FreeFileName places the result. The first two share
 * PlaceholderAt, so what is accepted and what is expanded cannot differ.
 */
#include "report/ImageFileName.h"

#include "core/LocalTime.h"

#include <array>
#include <cctype>

namespace tal::report {

namespace {

constexpr std::array<std::string_view, 4> Placeholders{"{date}", "{time}", "{surname}", "{card}"};

// The cast is needed because isalnum is undefined for negative values, which a char above 0x7F may
// be. The 0x80 limit keeps the result ASCII in whatever locale is set: in "MÜLLER" both UTF-8
// bytes of the Ü are refused and Cleaned makes them one "_", "M_LLER".
bool IsLetterOrDigit(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
}

// Letters and digits kept, any other run one "_", none at either end.
std::string Cleaned(std::string_view text) {
    std::string cleaned;
    for (char c : text) {
        if (IsLetterOrDigit(c)) {
            cleaned += c;
        } else if (!cleaned.empty() && cleaned.back() != '_') {
            cleaned += '_';
        }
    }
    while (!cleaned.empty() && cleaned.back() == '_') {
        cleaned.pop_back();
    }
    return cleaned;
}

// The placeholder that starts at `at`, if any.
std::string_view PlaceholderAt(std::string_view pattern, std::size_t at) {
    for (std::string_view placeholder : Placeholders) {
        // Near the pattern's end substr gives a shorter piece, which then equals no placeholder.
        if (pattern.substr(at, placeholder.size()) == placeholder) {
            return placeholder;
        }
    }
    return {};
}

} // namespace

std::string ImageNamePatternProblem(std::string_view pattern) {
    if (pattern.find_first_of("/\\:") != std::string_view::npos) {
        return "a file name pattern names no folder (no /, \\ or :)";
    }
    bool namesTheCard = false;
    // Visits each "{" and nothing else, so a "}" on its own passes as plain text.
    for (std::size_t at = pattern.find('{'); at != std::string_view::npos;
         at = pattern.find('{', at + 1)) {
        const std::string_view placeholder = PlaceholderAt(pattern, at);
        if (placeholder.empty()) {
            return "unknown placeholder in the file name pattern (known: {date}, {time}, "
                   "{surname}, {card})";
        }
        // {surname} and {time} do not count here: a pattern with just these is refused.
        namesTheCard = namesTheCard || placeholder == "{card}" || placeholder == "{date}";
    }
    if (!namesTheCard) {
        return "the file name pattern needs {card} or {date}, else every download has one name";
    }
    return {};
}

std::string ImageFileName(std::string_view pattern, const TCardReport* card,
                          std::chrono::system_clock::time_point when) {
    std::string name;
    // Moves through the pattern alone, never through the text put in, so a value is not expanded a
    // second time.
    for (std::size_t at = 0; at < pattern.size();) {
        const std::string_view placeholder = PlaceholderAt(pattern, at);
        if (placeholder.empty()) {
            name += pattern[at++];
            continue;
        }
        at += placeholder.size();
        if (placeholder == "{date}") {
            name += core::FormatLocalTime(when, "%Y%m%d");
        } else if (placeholder == "{time}") {
            name += core::FormatLocalTime(when, "%H%M");
        } else if (card != nullptr) {
            // Without a card both fields add nothing, and the pass below removes the separators
            // they leave.
            name += Cleaned(placeholder == "{surname}" ? card->Surname : card->CardNumber);
        }
    }
    // A field left empty leaves no "__", "_." or "_" at either end behind.
    std::string tidy;
    // With no card the default pattern gives "C_20260102_0930__.DDD": the first "_" of the pair is
    // dropped for the "_" after it, the second for the dot, leaving "C_20260102_0930.DDD".
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool underscore = name[i] == '_';
        if (underscore && (tidy.empty() || tidy.back() == '_' || i + 1 == name.size() ||
                           name[i + 1] == '.' || name[i + 1] == '_')) {
            continue;
        }
        tidy += name[i];
    }
    return tidy;
}

std::filesystem::path FreeFileName(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path path = folder / name;
    std::error_code error;
    // With an error code passed, exists does not throw; a folder that cannot be examined counts as
    // free and ends the loop. The caller then meets the error when writing.
    for (int copy = 1; std::filesystem::exists(path, error); ++copy) {
        const std::filesystem::path plain(name);
        // Built from the original name each time, so the third file is "x (2).DDD" and not "x (1)
        // (2).DDD".
        path = folder / (plain.stem().string() + " (" + std::to_string(copy) + ")" +
                         plain.extension().string());
    }
    return path;
}

} // namespace tal::report
