// Telling a card it was downloaded, in-process on the emulator's card object: what each card kind
// is written, in which applications, and nothing at all on a card that is not the one downloaded.
#include "download/CardDownloadUpdate.h"
#include "CardContent.h"
#include "TachoCard.h"
#include "support/EmulatorChannel.h"
#include "support/SharedCardSigner.h"

#include <gtest/gtest.h>

namespace tal::download {
namespace {

using tachosim::TCardGeneration;
using tachosim::TCardKind;
using TBytes = std::vector<std::uint8_t>;

// The generation goes into the options and into the second application's counts alike, so that the
// two agree. Cards of one kind and generation differ by their seed alone, which is how the tests
// below get a second card.
tachosim::TCardContent Card(TCardKind kind, TCardGeneration generation, std::uint32_t seed = 1) {
    tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(kind);
    options.Generation = generation;
    options.G2 = tachosim::DefaultG2Counts(kind, generation);
    options.Seed = seed;
    return tachosim::GenerateCard(options, tal::testing::SharedCardSigner());
}

TEST(CardDownloadUpdate, EachApplicationOfTheDownloadedCardIsWritten) {
    // The expected driver value is this count of seconds as four bytes, high byte first: 67 63 A2
    // F0.
    const auto downloaded = std::chrono::system_clock::time_point(std::chrono::seconds(0x6763A2F0));
    struct TCase {
        TCardKind Kind;
        TCardGeneration Generation;
        std::uint16_t FileId;
        TBytes Value;
    };
    // A driver card gets the time of the download in 050E, while a workshop card's 0509 must end
    // as two zero bytes, whatever the time passed.
    const TCase cases[] = {
        {TCardKind::ckDriver, TCardGeneration::cgFirst, 0x050E, {0x67, 0x63, 0xA2, 0xF0}},
        {TCardKind::ckDriver, TCardGeneration::cgSecondV2, 0x050E, {0x67, 0x63, 0xA2, 0xF0}},
        {TCardKind::ckWorkshop, TCardGeneration::cgSecondV1, 0x0509, {0x00, 0x00}},
    };
    for (const TCase& c : cases) {
        const bool second = c.Generation != TCardGeneration::cgFirst;
        SCOPED_TRACE(std::to_string(c.FileId) + (second ? " second generation" : " first"));
        tachosim::TTachoCard card(Card(c.Kind, c.Generation), tal::testing::SharedCardSigner());
        testing::TEmulatorChannel channel(card);
        TTachoCommands commands(channel);
        // The identity comes from the very card in the reader, so the comparison that guards the
        // writing succeeds. It is copied before the update runs.
        const TBytes icc = card.Content().MasterFiles.at(0x0002);
        const TCardDownloadUpdate update = UpdateCardDownload(
            commands, icc, c.Kind == TCardKind::ckDriver ? 1 : 2, second, downloaded);
        EXPECT_TRUE(update.Written) << update.Problem;
        EXPECT_EQ(card.Content().TachoFiles.at(c.FileId), c.Value);
        // A second-generation card has the same file identifier in both applications, and each
        // copy must take the value. A first-generation card has no second copy to look at.
        if (second) {
            EXPECT_EQ(card.Content().G2Files.at(c.FileId), c.Value);
        }
    }
}

// Another card put in the reader since the download (its EF ICC, its serial number, differs), or
// an image without EF ICC: nothing is written.
TEST(CardDownloadUpdate, NothingIsWrittenToAnotherCard) {
    const tachosim::TCardContent downloadedCard = Card(TCardKind::ckDriver, TCardGeneration::cgFirst);
    const tachosim::TCardContent other = Card(TCardKind::ckDriver, TCardGeneration::cgFirst, 2);
    // If both seeds gave the same EF ICC, the first pass of the loop would be a rightful update
    // and the test would prove nothing.
    ASSERT_NE(downloadedCard.MasterFiles.at(0x0002), other.MasterFiles.at(0x0002));
    // Each pass builds a fresh card from the other content, so a write in the first pass could not
    // hide in the second.
    for (const TBytes& imageIcc : {downloadedCard.MasterFiles.at(0x0002), TBytes{}}) {
        tachosim::TTachoCard card(other, tal::testing::SharedCardSigner());
        testing::TEmulatorChannel channel(card);
        TTachoCommands commands(channel);
        const TCardDownloadUpdate update =
            UpdateCardDownload(commands, imageIcc, 1, false, std::chrono::system_clock::now());
        EXPECT_FALSE(update.Written);
        EXPECT_EQ(update.Problem, "la carte du lecteur n'est plus celle qui a été téléchargée");
        EXPECT_EQ(card.Content().TachoFiles.at(0x050E), other.TachoFiles.at(0x050E));
        // The instruction is the second byte of a command. Looking at what was sent also catches a
        // write that the card refused or that left the same bytes, which the comparison of
        // contents would miss.
        for (const TBytes& command : channel.Commands()) {
            EXPECT_NE(command.at(1), 0xD6) << "no UPDATE BINARY";
        }
    }
}

} // namespace
} // namespace tal::download
