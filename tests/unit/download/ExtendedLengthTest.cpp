// Reading in large pieces: what announces extended length, how large the reads are, and a card
// that takes extended commands read whole in fewer of them, in-process on the emulator's card.
#include "download/ExtendedLength.h"
#include "download/TachographG2Download.h"
#include "CardContent.h"
#include "CardImage.h"
#include "TachoCard.h"
#include "VpcdConnector.h"
#include "support/EmulatorChannel.h"
#include "support/SharedCardSigner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tal::download {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The answer turns on the third capability byte, after a 73 in the historical bytes: E0 has the
// bit 40, 80 has not. In the row with two bytes only, 72 ends the capabilities at 84 21, and the
// 5E after them is the check byte. It has the bit 40 too, so a parser that read past the object
// would wrongly answer true.
TEST(ExtendedLength, TheAtrsCardCapabilitiesSayIt) {
    struct TCase {
        const char* Name;
        const char* Atr;
        bool Announces;
    };
    const TCase cases[] = {
        {"French driver card of 2005", tachosim::DefaultAtrHex, false},
        {"smart tachograph card, capabilities 84 00 E0",
         "3B FE 96 00 00 80 31 FE 43 80 73 84 00 E0 65 B0 85 04 00 FB 82 90 00 4E", true},
        {"smart tachograph card, proprietary historical bytes",
         "3B 9F 96 C0 0A 31 FE 45 43 54 31 69 0B 01 00 01 00 00 00 00 00 00 00 0D", false},
        {"smart tachograph card, category 00",
         "3B 9A 96 C0 10 31 FE 5D 00 64 05 7B 01 02 31 80 90 00 76", false},
        {"the emulator's extended-length card", tachosim::ExtendedLengthAtrHex, true},
        {"capabilities without the bit (84 21 80)", "3B 95 96 81 31 FE 45 80 73 84 21 80 DE", false},
        {"capabilities of two bytes only", "3B 94 96 81 31 FE 45 80 72 84 21 5E", false},
        {"historical bytes cut short", "3B 95 96 81 31 FE 45 80 73 84", false},
        {"interface bytes cut short", "3B F5 96", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(AtrAnnouncesExtendedLength(tachosim::ParseHexBytes(c.Atr)), c.Announces);
    }
}

// The object holds two integers, the longest command and then the longest answer, and the second
// is what is compared. In the first row 02 02 04 00 gives 0400 and 02 02 08 00 gives 0800. In the
// second row the objects 43 and 47 are stepped over by their lengths, and the integer FF takes a
// single byte. An object that is incomplete or of another type must give no value, not a partial
// one.
TEST(ExtendedLength, TheLimitsComeFromDataObject7F66) {
    struct TCase {
        const char* Name;
        TBytes Content;
        std::optional<std::size_t> MaxResponse;
    };
    const TCase cases[] = {
        {"alone", {0x7F, 0x66, 0x08, 0x02, 0x02, 0x04, 0x00, 0x02, 0x02, 0x08, 0x00}, 0x0800},
        {"after other objects",
         {0x43, 0x01, 0x80, 0x47, 0x03, 0x94, 0x00, 0xC0, 0x7F, 0x66, 0x07, 0x02, 0x01, 0xFF, 0x02,
          0x02, 0x10, 0x02},
         0x1002},
        {"missing", {0x43, 0x01, 0x80}, std::nullopt},
        {"one integer only", {0x7F, 0x66, 0x04, 0x02, 0x02, 0x04, 0x00}, std::nullopt},
        {"not integers", {0x7F, 0x66, 0x06, 0x04, 0x01, 0x10, 0x04, 0x01, 0x10}, std::nullopt},
        {"cut short", {0x7F, 0x66, 0x08, 0x02, 0x02, 0x04}, std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto info = ParseExtendedLengthInfo(c.Content);
        // Stopping here on a mismatch keeps the dereference of the expected value below valid.
        ASSERT_EQ(info.has_value(), c.MaxResponse.has_value());
        if (info) {
            EXPECT_EQ(info->MaxResponse, *c.MaxResponse);
        }
    }
    // Reads as long as an answer may be, short ones when answers are no longer than 258 bytes.
    const TReadSizes shortSizes = ReadSizesFor(T1LargestAnswer);
    // Two bytes of each answer are the status word, so a limit of 2048 leaves 2046 bytes of data.
    EXPECT_EQ(ExtendedReadSizes({0x800, 0x800}, shortSizes).Even, 0x800 - 2);
    // Only reads with the even instruction grow. Those with the odd one keep their short size even
    // on a card with a high limit.
    EXPECT_EQ(ExtendedReadSizes({0x800, 0x800}, shortSizes).Odd, shortSizes.Odd);
    EXPECT_EQ(ExtendedReadSizes({258, 258}, shortSizes).Even, shortSizes.Even);
}

// A card whose master file and answers say it takes extended commands.
struct TExtendedCard {
    tachosim::TCardContent Content;
    // The same limit serves for commands and for answers. The announcement has to come after the
    // generation, because assigning the generated card to Content would wipe it out.
    explicit TExtendedCard(std::size_t maxResponse) {
        tachosim::TGeneratorOptions options =
            tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckWorkshop);
        options.Generation = tachosim::TCardGeneration::cgSecondV2;
        options.G2 = tachosim::DefaultG2Counts(options.Kind, options.Generation);
        Content = tachosim::GenerateCard(options, testing::SharedCardSigner());
        tachosim::AnnounceExtendedLength(Content, {maxResponse, maxResponse});
    }
};

// Since it never asks for a stop, a read with this host ends only when the files are done or a
// failure is thrown.
struct TSilentHost : public IDownloadHost {
    void Log(const std::string&) override {}
    void Detail(const std::string&) override {}
    void BytesRead(int) override {}
    bool Terminated() const override { return false; }
};

// The second application's data records, read with these sizes, and the commands it took.
std::pair<std::vector<tachosim::TImageRecord>, std::size_t>
ReadSecondApplication(const tachosim::TCardContent& content, TReadSizes sizes) {
    // A new card and channel for each call make the returned count that of this download alone,
    // Detect included.
    tachosim::TTachoCard card(content, testing::SharedCardSigner());
    testing::TEmulatorChannel channel(card);
    TTachoCommands commands(channel);
    TSilentHost host;
    TTachographG2Download download(commands, host);
    download.SetReadSizes(sizes);
    // An ASSERT cannot be used in a function that returns a value, so a failed detection is
    // recorded and the reading goes on.
    EXPECT_TRUE(download.Detect());
    TListEF files;
    for (auto& entry : download.Read([](std::uint16_t) { return true; })) {
        files.Add(std::move(entry));
    }
    TBytes image;
    files.WriteImage(image);
    auto records = tachosim::ParseCardImage(image);
    // Signatures have a random part and would differ between two downloads of the same card, so
    // only the data records can be compared.
    std::erase_if(records, [](const auto& record) {
        return record.Kind != tachosim::TRecordKind::rkG2Data;
    });
    return {records, channel.Commands().size()};
}

TEST(ExtendedLength, ACardThatTakesExtendedCommandsIsReadInLargePiecesWithTheSameBytes) {
    const TExtendedCard extended(0x800);
    const TReadSizes shortSizes = ReadSizesFor(T1LargestAnswer);

    // The sizes are learnt from the card itself, by one extended command.
    tachosim::TTachoCard card(extended.Content, testing::SharedCardSigner());
    testing::TEmulatorChannel channel(card);
    TTachoCommands commands(channel);
    std::vector<std::string> said;
    const TReadSizes sizes =
        ChooseReadSizes(tachosim::ParseHexBytes(tachosim::ExtendedLengthAtrHex), shortSizes,
                        commands, [&said](const std::string& line) { said.push_back(line); });
    // The size comes from the limit of 0x800 that the card was built with, less the status word,
    // and not from the ATR, which only tells that asking is worthwhile.
    EXPECT_EQ(sizes.Even, 0x800 - 2);
    ASSERT_EQ(channel.Commands().size(), 1U);
    // A READ BINARY by short identifier: 9D is 80 with the identifier 1D, at offset 0. The three
    // zero bytes are an extended length field asking for as much as there is, so this one command
    // also tries out whether extended length gets through.
    EXPECT_EQ(channel.Commands()[0], (TBytes{0x00, 0xB0, 0x9D, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_EQ(said.size(), 1U);

    const auto [shortRecords, shortCommands] = ReadSecondApplication(extended.Content, shortSizes);
    const auto [largeRecords, largeCommands] = ReadSecondApplication(extended.Content, sizes);
    EXPECT_EQ(largeRecords, shortRecords);
    // The selects, hashes and signatures cost the same with either size and are counted on both
    // sides. The total can fall below half only because the reads shrink far more than that.
    EXPECT_LT(largeCommands * 2, shortCommands) << largeCommands << " against " << shortCommands;
}

TEST(ExtendedLength, ACardOrReaderThatRefusesThemKeepsTheShortReads) {
    const TReadSizes shortSizes = ReadSizesFor(T1LargestAnswer);
    const TBytes atr = tachosim::ParseHexBytes(tachosim::ExtendedLengthAtrHex);
    struct TCase {
        const char* Name;
        bool CardTakesThem;
        // An empty function leaves the channel to pass commands on to the card, so that the
        // refusal is the card's own.
        std::function<std::optional<card::TCardResponse>(const TBytes&)> Reader;
    };
    const TCase cases[] = {
        {"a card whose ATR says more than it does", false, nullptr},
        {"a reader that cannot carry them", true,
         [](const TBytes&) -> std::optional<card::TCardResponse> {
             throw std::runtime_error("Transaction failed");
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        tachosim::TCardContent content = TExtendedCard(0x800).Content;
        if (!c.CardTakesThem) {
            // The ATR handed to ChooseReadSizes is a constant and goes on announcing extended
            // length, so the card now contradicts it.
            content.ExtendedLength.reset();
        }
        tachosim::TTachoCard card(content, testing::SharedCardSigner());
        testing::TEmulatorChannel channel(card);
        // The exception stands for a transmission failure. ChooseReadSizes has to absorb it and
        // return the short sizes, for an exception leaving it would fail the test.
        channel.Intercept = c.Reader;
        TTachoCommands commands(channel);
        std::vector<std::string> said;
        const TReadSizes sizes = ChooseReadSizes(
            atr, shortSizes, commands, [&said](const std::string& line) { said.push_back(line); });
        EXPECT_EQ(sizes.Even, shortSizes.Even);
        // The fallback is reported once, in both cases, so that it does not pass unnoticed.
        EXPECT_EQ(said.size(), 1U);
    }
    // A card that does not announce it is never asked.
    tachosim::TTachoCard card(TExtendedCard(0x800).Content, testing::SharedCardSigner());
    testing::TEmulatorChannel channel(card);
    TTachoCommands commands(channel);
    EXPECT_EQ(ChooseReadSizes(tachosim::ParseHexBytes(tachosim::DefaultAtrHex), shortSizes,
                              commands, [](const std::string&) {})
                  .Even,
              shortSizes.Even);
    // The card would have accepted the question, so an empty list shows that the ATR alone
    // decided.
    EXPECT_TRUE(channel.Commands().empty());
}

} // namespace
} // namespace tal::download
