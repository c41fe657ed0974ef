// What a card's download image says of the card, for the page and the download tool: its holder,
// number, type, generation, issuing state, expiry, and when it was last downloaded before this
// download (the 28-day rule), with the image's SHA-256 to tie the report to the file kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tal::report {

struct TCardReport {
    std::string Holder;     // surname and first names
    std::string Surname;    // the holder's surname alone (a workshop card's: its name)
    std::string CardNumber;
    int CardType = 0;       // EF Application_Identification's: 1 driver, 2 workshop, 3 control, 4 company
    int Generation = 0;     // 1, or 2 when the image holds the second application
    int Version = 0;        // the second application's structure version (1 or 2); 0 for the first
    std::uint8_t IssuingState = 0; // NationNumeric
    std::optional<std::chrono::sys_seconds> ExpiryDate;
    // LastCardDownload as the card held it before this download; nothing when the image does not
    // hold it or the card was never downloaded (zero).
    std::optional<std::chrono::sys_seconds> LastDownload;
    // A workshop card's NoOfCalibrationsSinceDownload before this download.
    std::optional<int> CalibrationsSinceDownload;
    std::string ImageSha256; // lower-case hex
};

// Nothing for an image whose records cannot be read or that holds no EF Identification.
std::optional<TCardReport> CardReportOfImage(std::span<const std::uint8_t> image);

// "driver", "workshop", "control", "company", or "unknown".
const char* CardTypeWord(int cardType);
// The regulation's alphabetic code of a NationNumeric ("F", "D", "FIN", "EC"...), or its number
// in hex for one it does not list.
std::string NationCode(std::uint8_t nation);
// "2026-12-18T09:30:00Z".
std::string IsoDateTime(std::chrono::sys_seconds time);

} // namespace tal::report
