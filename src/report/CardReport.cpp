/*
 * Reads the facts of a card out of its download image and turns codes and times into text.
 * CardReportOfImage parses the image into records once, then picks fields at fixed offsets through
 * Number, TimeReal and Text. Two records are required, 0x0520 and 0x0501, and without them there
 * is no report; the other records fill optional fields that stay empty when absent. Data decides
 * which application's copy of a file is read. The functions share no state, so the order of calls
 * is free.
 */
#include "report/CardReport.h"

#include "core/Crypto.h"
#include "core/Text.h"
#include "verify/ReadImage.h"

#include <array>
#include <cstdio>

namespace tal::report {

namespace {

constexpr std::uint8_t FirstData = 0;
constexpr std::uint8_t SecondData = 2;

// Reads an unsigned big-endian number, first byte highest: 01 2C with width 2 gives 1 * 256 + 44 =
// 300. A value too short for offset + width gives nothing rather than a partial number. The width
// may be at most 4, since the result has 32 bits.
std::optional<std::uint32_t> Number(std::span<const std::uint8_t> value, std::size_t offset,
                                    std::size_t width) {
    if (value.size() < offset + width) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < width; ++i) {
        number = number << 8 | value[offset + i];
    }
    return number;
}

// A TimeReal, nothing for 0 (no date) or all FF (unknown).
std::optional<std::chrono::sys_seconds> TimeReal(std::span<const std::uint8_t> value,
                                                 std::size_t offset) {
    const std::optional<std::uint32_t> seconds = Number(value, offset, 4);
    if (!seconds || *seconds == 0 || *seconds == 0xFFFFFFFF) {
        return std::nullopt;
    }
    return std::chrono::sys_seconds(std::chrono::seconds(*seconds));
}

// A field of characters, the blanks and control bytes around it (the code-page byte among them)
// taken off, as UTF-8.
std::string Text(std::span<const std::uint8_t> value, std::size_t offset, std::size_t width) {
    return core::NameAsUtf8(core::TrimmedField(value, offset, width));
}

// The first application's record of a file, else the second's.
const verify::TImageRecord* Data(const std::vector<verify::TImageRecord>& records,
                                 std::uint16_t fileId) {
    const verify::TImageRecord* first = verify::FindImageRecord(records, fileId, FirstData);
    // The fallback lets a card that holds a file in its second application alone still be
    // reported.
    return first != nullptr ? first : verify::FindImageRecord(records, fileId, SecondData);
}

} // namespace

std::optional<TCardReport> CardReportOfImage(std::span<const std::uint8_t> image) {
    std::string words;
    const auto records = verify::ParseImageRecords(image, words);
    if (!records) {
        return std::nullopt;
    }
    const verify::TImageRecord* identification = Data(*records, 0x0520);
    const verify::TImageRecord* application = Data(*records, 0x0501);
    // The 65 bytes are what the fixed fields below need: the state at 0, the number at 1 to 16 and
    // the expiry date at 61 to 64. The names lie beyond and are not covered by this check. The
    // application record needs one byte, for the card type.
    if (identification == nullptr || application == nullptr || application->Value.empty() ||
        identification->Value.size() < 65) {
        return std::nullopt;
    }
    TCardReport report;
    report.CardType = application->Value[0];
    const std::span<const std::uint8_t> id = identification->Value;
    report.IssuingState = id[0];
    report.CardNumber = Text(id, 1, 16);
    report.ExpiryDate = TimeReal(id, 61);
    // The holder's names follow the card identification on a driver card, the workshop's name
    // and address on a workshop card.
    const std::size_t names = report.CardType == 2 ? 137 : 65;
    // Two fields of 36 bytes in a row: from 65 and 101, or from 137 and 173 when the card type is
    // 2.
    const std::string surname = Text(id, names, 36);
    const std::string firstNames = Text(id, names + 36, 36);
    // The blank goes in only between two names that are both there, so a card with one name gets
    // no stray blank.
    report.Holder = surname + (surname.empty() || firstNames.empty() ? "" : " ") + firstNames;
    report.Surname = surname;
    const verify::TImageRecord* second = verify::FindImageRecord(*records, 0x0501, SecondData);
    // Asks for the second application's own 0x0501 record, because the one found by Data above may
    // be the first application's and would not tell the generations apart.
    report.Generation = second != nullptr ? 2 : 1;
    if (second != nullptr) {
        // Bytes 1 and 2 must both be 01 for version 2; other values, or a record under 3 bytes,
        // give 1.
        report.Version =
            second->Value.size() >= 3 && second->Value[1] == 0x01 && second->Value[2] == 0x01 ? 2
                                                                                             : 1;
    }
    if (const verify::TImageRecord* download = Data(*records, 0x050E)) {
        report.LastDownload = TimeReal(download->Value, 0);
    }
    if (const verify::TImageRecord* calibrations = Data(*records, 0x0509)) {
        // A record too short for the count leaves the field empty, which differs from a count of
        // 0.
        if (const auto count = Number(calibrations->Value, 0, 2)) {
            report.CalibrationsSinceDownload = static_cast<int>(*count);
        }
    }
    // The digest covers the image exactly as given, not the parsed records, so it matches the
    // SHA-256 of a file that holds the same bytes.
    const core::TSha256Digest digest = core::Sha256(image);
    report.ImageSha256 =
        core::HexOfBytes(digest.data(), digest.size(), core::THexLetters::hlLower);
    return report;
}

const char* CardTypeWord(int cardType) {
    switch (cardType) {
    case 1:
        return "driver";
    case 2:
        return "workshop";
    case 3:
        return "control";
    case 4:
        return "company";
    default:
        return "unknown";
    }
}

std::string NationCode(std::uint8_t nation) {
    // NationNumeric 01 to 37 in the regulation's order, then the European codes.
    static constexpr std::array<const char*, 0x38> Codes = {
        "",    "A",   "AL",  "AND", "ARM", "AZ",  "B",   "BG",  "BIH", "BY",  "CH",  "CY",
        "CZ",  "D",   "DK",  "E",   "EST", "F",   "FIN", "FL",  "FR",  "UK",  "GE",  "GR",
        "H",   "HR",  "I",   "IRL", "IS",  "KZ",  "L",   "LT",  "LV",  "M",   "MC",  "MD",
        "MK",  "N",   "NL",  "P",   "PL",  "RO",  "RSM", "RUS", "S",   "SK",  "SLO", "TM",
        "TR",  "UA",  "V",   "YU",  "MNE", "SRB", "UZ",  "TJ"};
    // The table's entry 0 is a filler that lets the code serve as the index: 0x0D is entry 13,
    // "D". Code 0 itself skips the table and ends as hex below.
    if (nation > 0 && nation < Codes.size()) {
        return Codes[nation];
    }
    switch (nation) {
    case 0xFD:
        return "EC";
    case 0xFE:
        return "EUR";
    case 0xFF:
        return "WLD";
    default:
        return core::HexOfBytes(&nation, 1);
    }
}

std::string IsoDateTime(std::chrono::sys_seconds time) {
    // Rounding down rather than towards zero keeps the time of day positive before 1970 too:
    // second -1 falls on 1969-12-31 at 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

} // namespace tal::report
