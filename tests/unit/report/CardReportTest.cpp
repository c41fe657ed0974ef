// The card report of a download image: what a small hand-made image says, as the page reads it.
#include "report/CardReport.h"
#include "report/CardReportJson.h"

#include "core/Crypto.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tal::report {
namespace {

using TBytes = std::vector<std::uint8_t>;
using namespace std::chrono;

// Appends one record: file id in two bytes, kind in one, length in two, then the value, with the
// high byte first in both numbers. File 0x050E of kind 0 with a four-byte value starts 05 0E 00 00
// 04 and takes nine bytes in all. The length field holds at most 65535.
void Record(TBytes& image, std::uint16_t fileId, std::uint8_t kind, const TBytes& value) {
    image.insert(image.end(), {static_cast<std::uint8_t>(fileId >> 8),
                               static_cast<std::uint8_t>(fileId), kind,
                               static_cast<std::uint8_t>(value.size() >> 8),
                               static_cast<std::uint8_t>(value.size())});
    image.insert(image.end(), value.begin(), value.end());
}

// Overwrites in place and never grows the buffer, so the text has to fit behind the offset. No
// terminator is written, and the bytes after the text keep what they held.
void Put(TBytes& bytes, std::size_t offset, const std::string& text) {
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Writes the seconds since 1970 as 32 bits, high byte first: the shifts run 24, 16, 8, 0.
void PutTime(TBytes& bytes, std::size_t offset, sys_seconds time) {
    const auto value = static_cast<std::uint32_t>(time.time_since_epoch().count());
    for (int i = 0; i < 4; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

constexpr sys_seconds Expiry = sys_days(year(2029) / 5 / 1);
constexpr sys_seconds LastDownload = sys_days(year(2026) / 11 / 20) + hours(8);
// 28 days and one hour after LastDownload, which the JSON is expected to give as 28.
constexpr sys_seconds Now = sys_days(year(2026) / 12 / 18) + hours(9);

// A driver card of France whose holder's first name is written in ISO-8859-1, last downloaded on
// 20 November; a second application of version 2 when asked.
TBytes DriverImage(bool secondGeneration) {
    // Filled with blanks, so what a short name leaves of its field reads as padding; the report is
    // expected to trim it, as in "DUBOIS Zo\xC3\xAB".
    TBytes identification(143, 0x20);
    identification[0] = 0x11; // France
    Put(identification, 1, "F1234567890120 1");
    PutTime(identification, 61, Expiry);
    identification[65] = 0x01;
    Put(identification, 66, "DUBOIS");
    // This byte stands before the first name as byte 65 does before the surname, and tells how the
    // letters that follow are encoded.
    identification[101] = 0x01;
    Put(identification, 102, "Zo\xEB");
    TBytes lastDownload(4);
    PutTime(lastDownload, 0, LastDownload);
    TBytes image;
    Record(image, 0x0501, 0, {0x01, 0x00, 0x00, 12, 24, 0x35, 0xD0, 0x00, 0xC8, 0x70});
    Record(image, 0x0520, 0, identification);
    Record(image, 0x050E, 0, lastDownload);
    if (secondGeneration) {
        // The same file id again under kind 2. With this record the report is expected to say
        // generation 2 and version 2, without it 1 and 0. It comes after 050E, so the tests that
        // change the image's tail start from DriverImage(false).
        Record(image, 0x0501, 2, TBytes{0x01, 0x01, 0x01, 12, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    return image;
}

TEST(CardReport, WhatTheImageSaysOfTheCard) {
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "second generation" : "first generation");
        const TBytes image = DriverImage(second);
        const std::optional<TCardReport> report = CardReportOfImage(image);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->Holder, "DUBOIS Zo\xC3\xAB") << "ISO-8859-1 given as UTF-8";
        EXPECT_EQ(report->CardNumber, "F1234567890120 1");
        EXPECT_EQ(report->CardType, 1);
        EXPECT_EQ(report->Generation, second ? 2 : 1);
        EXPECT_EQ(report->Version, second ? 2 : 0);
        EXPECT_EQ(NationCode(report->IssuingState), "F");
        EXPECT_EQ(report->ExpiryDate, Expiry);
        EXPECT_EQ(report->LastDownload, LastDownload);
        // The digest covers the whole image, so the two passes expect different values.
        const core::TSha256Digest digest = core::Sha256(image);
        EXPECT_EQ(report->ImageSha256,
                  core::HexOfBytes(digest.data(), digest.size(), core::THexLetters::hlLower));
    }
}

// A card never downloaded (zero) and an image without EF Card_Download say no date; an image
// that names no card gives no report.
TEST(CardReport, NoDateWhereTheCardGivesNone) {
    TBytes never = DriverImage(false);
    const TBytes zero(4);
    std::copy(zero.begin(), zero.end(), never.end() - 4); // 050E is the last record
    EXPECT_EQ(CardReportOfImage(never)->LastDownload, std::nullopt);
    TBytes without = DriverImage(false);
    // Nine bytes are the whole 050E record, five of header and four of value, so the image still
    // ends on a record's boundary.
    without.resize(without.size() - 9);
    EXPECT_EQ(CardReportOfImage(without)->LastDownload, std::nullopt);
    EXPECT_EQ(CardReportOfImage(TBytes{}), std::nullopt);
    // The header of 0520 announces two bytes and only one follows: a record cut short gives no
    // report.
    EXPECT_EQ(CardReportOfImage(TBytes{0x05, 0x20, 0x00, 0x00, 0x02, 0x11}), std::nullopt);
}

TEST(CardReport, AsThePageReadsIt) {
    const std::optional<TCardReport> report = CardReportOfImage(DriverImage(true));
    ASSERT_TRUE(report.has_value());
    TReportContext context;
    context.Id = 7;
    context.Now = Now;
    context.Verified = false;
    context.VerdictWords = "Téléchargement non vérifié : racine \"FD\"";
    context.Update = TUpdateState::usFailed;
    context.UpdateProblem = "écriture refusée dans l'EF 050E du DF Tachograph (6581)";
    // The whole text is compared, so the order of the members and the absence of blanks are fixed
    // too. The quotes inside the verdict must come out escaped.
    EXPECT_EQ(CardReportJson(*report, context),
              "{\"id\":7,\"holder\":\"DUBOIS Zo\xC3\xAB\",\"cardNumber\":\"F1234567890120 1\","
              "\"type\":\"driver\",\"generation\":2,\"version\":2,\"issuingState\":\"F\","
              "\"expiryDate\":\"2029-05-01T00:00:00Z\",\"lastDownload\":\"2026-11-20T08:00:00Z\","
              "\"daysSinceLastDownload\":28,\"update\":{\"state\":\"failed\",\"problem\":"
              "\"écriture refusée dans l'EF 050E du DF Tachograph (6581)\"},\"verified\":false,"
              "\"verdict\":\"Téléchargement non vérifié : racine \\\"FD\\\"\",\"sha256\":\"" +
                  report->ImageSha256 + "\"}");
    // Unchecked, and not told yet.
    context.Verified.reset();
    // UpdateProblem still holds the text of the failure, yet the update object is expected to
    // close right after its state.
    context.Update = TUpdateState::usWaiting;
    const std::string json = CardReportJson(*report, context);
    EXPECT_NE(json.find("\"update\":{\"state\":\"waiting\"},\"verified\":null"), std::string::npos)
        << json;
}

TEST(CardReport, TheRegulationsCodesOfStatesAndCards) {
    // The last two pairs are numbers without a letter code, which come back as their two
    // hexadecimal digits.
    const std::pair<std::uint8_t, const char*> states[] = {
        {0x01, "A"}, {0x0D, "D"}, {0x11, "F"}, {0x12, "FIN"}, {0x15, "UK"},
        {0x28, "PL"}, {0x37, "TJ"}, {0xFD, "EC"}, {0x00, "00"}, {0x80, "80"}};
    for (const auto& [nation, code] : states) {
        EXPECT_EQ(NationCode(nation), code) << static_cast<int>(nation);
    }
    EXPECT_STREQ(CardTypeWord(2), "workshop");
    EXPECT_STREQ(CardTypeWord(4), "company");
    EXPECT_STREQ(CardTypeWord(9), "unknown");
}

} // namespace
} // namespace tal::report
