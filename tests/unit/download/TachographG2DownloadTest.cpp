// The second application's download, in-process on the emulator's card object: every EF with the
// card's bytes and a verifiable signature, the fewest commands, and each wrong answer of a card
// ending the download.
#include "download/TachographG2Download.h"
#include "CardContent.h"
#include "CardImage.h"
#include "TachoCard.h"
#include "download/CvCertificateInfo.h"
#include "download/ServiceFileList.h"
#include "support/EmulatorChannel.h"
#include "support/G2ImageCheck.h"

#include "support/SharedCardSigner.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tal::download {
namespace {

using tachosim::TCardGeneration;
using tachosim::TCardKind;
using tachosim::TCurve;
using TBytes = std::vector<std::uint8_t>;

tachosim::TCardContent SecondGenerationCard(TCardKind kind, TCardGeneration generation,
                                            TCurve curve, bool link = false) {
    tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(kind);
    options.Generation = generation;
    options.G2 = tachosim::DefaultG2Counts(kind, generation);
    options.Curve = curve;
    options.LinkCertificate = link;
    return tachosim::GenerateCard(options, tal::testing::SharedCardSigner());
}

class TRecordingHost : public IDownloadHost {
public:
    void Log(const std::string& message) override { Lines.push_back(message); }
    void Detail(const std::string& message) override { Lines.push_back(message); }
    void BytesRead(int count) override { Bytes += count; }
    bool Terminated() const override { return StopAfterBytes >= 0 && Bytes >= StopAfterBytes; }

    std::vector<std::string> Lines;
    int Bytes = 0;
    int StopAfterBytes = -1;
};

// Whether a file list names a file, as the reading thread answers the second application.
std::function<bool(std::uint16_t)> ListedIn(const char* fileList) {
    auto files = std::make_shared<TListEF>();
    files->AddFileList(fileList);
    return [files](std::uint16_t fileId) { return files->FindFile(fileId) != nullptr; };
}

// One download of the second application on a card, as the reading thread runs it.
struct TG2Run {
    tachosim::TTachoCard Card;
    testing::TEmulatorChannel Channel{Card};
    TTachoCommands Commands{Channel};
    TRecordingHost Host;
    TTachographG2Download Download{Commands, Host};

    explicit TG2Run(tachosim::TCardContent content)
        : Card(std::move(content), tal::testing::SharedCardSigner()) {}

    // Detect, then Read: the image of what was read.
    TBytes Run(const char* fileList = WholeCardFileList) {
        EXPECT_TRUE(Download.Detect());
        TListEF files;
        for (auto& entry : Download.Read(ListedIn(fileList))) {
            files.Add(std::move(entry));
        }
        TBytes image;
        files.WriteImage(image);
        return image;
    }
};

int Chunks(int length, int first) {
    return length <= first ? 0 : static_cast<int>(std::ceil((length - first) / 256.0));
}

// The fewest commands the standard allows: the application selected, EF Application_
// Identification read (two reads on a workshop card, whose EF is longer than a driver card's,
// and Application_Identification_V2 on version 2); then the application selected again, each
// certificate read from its first 204 bytes, each of those two EFs selected, hashed and signed,
// and every other EF read by its short identifier, hashed, read to its end and signed.
int FewestCommands(const tachosim::TCardContent& card) {
    const TBytes& application = card.G2Files.at(0x0501);
    const bool workshop = application[0] == 2;
    const bool version2 = application[2] == 1;
    int commands = 2 + (workshop ? 1 : 0) + (version2 ? 1 : 0) + 1;
    for (const int certificate : {0xC101, 0xC108, 0xC109}) {
        const auto file = card.G2Files.find(static_cast<std::uint16_t>(certificate));
        commands +=
            file == card.G2Files.end() ? 1 : 1 + Chunks(static_cast<int>(file->second.size()), 204);
    }
    for (const auto& [fileId, data] : card.G2Files) {
        if (fileId == 0x0501 || fileId == 0x0525) {
            commands += 3;
        } else if ((fileId & 0xFF00) != 0xC100 && fileId != 0x050B && fileId != 0x0540 &&
                   !data.empty()) {
            // Past 7FFF a chunk is 253 bytes (the odd instruction).
            const int length = static_cast<int>(data.size());
            int reads = 1;
            for (int offset = 256; offset < length;) {
                offset += offset <= 0x7FFF ? 256 : 253;
                ++reads;
            }
            commands += reads + 2;
        }
    }
    return commands;
}

TEST(TachographG2Download, ReadsEveryFileOfTheSecondApplicationWithVerifiableSignatures) {
    struct Case {
        TCardKind kind;
        TCardGeneration generation;
        TCurve curve;
        bool link;
    };
    const Case cases[] = {
        {TCardKind::ckDriver, TCardGeneration::cgSecondV2, TCurve::cvNistP256, false},
        {TCardKind::ckDriver, TCardGeneration::cgSecondV1, TCurve::cvBrainpoolP256r1, false},
        {TCardKind::ckDriver, TCardGeneration::cgSecondV2, TCurve::cvNistP384, true},
        {TCardKind::ckWorkshop, TCardGeneration::cgSecondV2, TCurve::cvBrainpoolP384r1, false},
        {TCardKind::ckWorkshop, TCardGeneration::cgSecondV1, TCurve::cvNistP256, false},
        {TCardKind::ckDriver, TCardGeneration::cgSecondV2, TCurve::cvBrainpoolP512r1, false},
    };
    for (const Case& c : cases) {
        const tachosim::TCardContent content =
            SecondGenerationCard(c.kind, c.generation, c.curve, c.link);
        SCOPED_TRACE(std::string(c.kind == TCardKind::ckDriver ? "driver" : "workshop") +
                     (c.generation == TCardGeneration::cgSecondV2 ? " v2 " : " v1 ") +
                     tachosim::CurveInfo(c.curve).ShortName + (c.link ? " link" : ""));
        TG2Run run(content);
        const TBytes image = run.Run();
        testing::ExpectWholeSecondApplication(content, tachosim::ParseCardImage(image));
        EXPECT_EQ(static_cast<int>(run.Channel.Commands().size()), FewestCommands(content));
        EXPECT_EQ(run.Download.Version(), c.generation == TCardGeneration::cgSecondV2 ? 2 : 1);
        // The estimate the progress is based on is never below what is read.
        EXPECT_LE(run.Host.Bytes, run.Download.ExpectedBytes());
    }
}

// The original file list leaves out Card_Download and a Link_Certificate EF without a
// certificate; the whole card's keeps them, Card_Download signed, right after Identification.
TEST(TachographG2Download, CardDownloadAndAnEmptyLinkCertificateOnlyWhenListed) {
    for (const TCardKind kind : {TCardKind::ckDriver, TCardKind::ckWorkshop}) {
        const tachosim::TCardContent content =
            SecondGenerationCard(kind, TCardGeneration::cgSecondV2, TCurve::cvNistP256);
        const std::uint16_t cardDownload = kind == TCardKind::ckDriver ? 0x050E : 0x0509;
        SCOPED_TRACE(kind == TCardKind::ckDriver ? "driver" : "workshop");
        std::map<std::string, std::vector<std::uint16_t>> dataRecords;
        for (const char* list : {WholeCardFileList, OriginalFileList}) {
            TG2Run run(content);
            for (const auto& record : tachosim::ParseCardImage(run.Run(list))) {
                if (record.Kind == tachosim::TRecordKind::rkG2Data) {
                    dataRecords[list].push_back(record.FileId);
                }
            }
        }
        const auto& whole = dataRecords[WholeCardFileList];
        const auto& original = dataRecords[OriginalFileList];
        ASSERT_GE(whole.size(), 7u);
        EXPECT_EQ(whole[2], 0xC109);
        EXPECT_EQ(whole[6], cardDownload) << "after 0501, 0525 and 0520";
        std::vector<std::uint16_t> expected = whole;
        std::erase(expected, std::uint16_t{0xC109});
        std::erase(expected, cardDownload);
        EXPECT_EQ(original, expected);
    }
}

// On T=1 every answer fits one block of the reader's (254 bytes): no read is chained, the
// workshop card's calibrations past offset 7FFF included, and the image is the same.
TEST(TachographG2Download, OnT1EachAnswerFitsOneBlock) {
    const tachosim::TCardContent content =
        SecondGenerationCard(TCardKind::ckWorkshop, TCardGeneration::cgSecondV2, TCurve::cvNistP256);
    // The data records (each signature has a random part).
    const auto dataOf = [](const TBytes& image) {
        std::vector<tachosim::TImageRecord> records = tachosim::ParseCardImage(image);
        std::erase_if(records, [](const auto& record) {
            return record.Kind != tachosim::TRecordKind::rkG2Data;
        });
        return records;
    };
    TG2Run whole(content);
    const auto expected = dataOf(whole.Run());
    EXPECT_GT(whole.Channel.LongestAnswer(), 254u) << "256-byte reads answer 258 bytes";
    TG2Run fitted(content);
    fitted.Download.SetReadSizes(ReadSizesFor(T1LargestAnswer));
    EXPECT_EQ(dataOf(fitted.Run()), expected);
    EXPECT_EQ(fitted.Channel.LongestAnswer(), 254u);
    EXPECT_LT(fitted.Channel.Commands().size(), whole.Channel.Commands().size() * 102 / 100)
        << "a few more commands";
}

// A card without DF Tachograph_G2 is recognised by its select; EF DIR, read by its short
// identifier, then tells a first-generation card (none) from a second-generation one whose second
// application does not answer (EF DIR names it).
TEST(TachographG2Download, AFirstGenerationCardIsRecognisedByOneSelect) {
    const TBytes select = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54};
    const TBytes readDirectory = {0x00, 0xB0, 0x9E, 0x00, 0x14};
    for (const bool secondGeneration : {false, true}) {
        SCOPED_TRACE(secondGeneration ? "second generation without its application" : "first");
        tachosim::TCardContent content =
            secondGeneration ? SecondGenerationCard(TCardKind::ckDriver,
                                                    TCardGeneration::cgSecondV2,
                                                    TCurve::cvNistP256)
                             : tachosim::GenerateCard(
                                   tachosim::DefaultGeneratorOptions(TCardKind::ckDriver),
                                   tal::testing::SharedCardSigner());
        content.G2Files.clear(); // the application is gone; EF DIR stays
        tachosim::TTachoCard card(std::move(content), tal::testing::SharedCardSigner());
        testing::TEmulatorChannel channel(card);
        TTachoCommands commands(channel);
        TRecordingHost host;
        TTachographG2Download download(commands, host);
        EXPECT_FALSE(download.Detect());
        EXPECT_EQ(channel.Commands(), (std::vector<TBytes>{select, readDirectory}));
        EXPECT_EQ(download.ApplicationMissing(), secondGeneration);
    }
}

bool IsSelectOfTheApplication(const TBytes& command) {
    return command.size() == 11 && command[1] == 0xA4 && command[2] == 0x04 && command[5] == 0xFF &&
           command[6] == 0x53;
}

bool IsSignature(const TBytes& command) {
    return command.size() == 5 && command[1] == 0x2A && command[2] == 0x9E;
}

TEST(TachographG2Download, EachWrongAnswerOfTheCardEndsTheDownload) {
    struct Case {
        const char* name;
        // Which command gets a wrong answer, and which.
        std::function<bool(const TBytes&, int occurrence)> target;
        card::TCardResponse answer;
        const char* failure; // part of the failure's text
        std::function<void(tachosim::TCardContent&)> change = nullptr;
    };
    const Case cases[] = {
        {"6A82 on the second select of the application",
         [](const TBytes& c, int n) { return IsSelectOfTheApplication(c) && n == 2; },
         {{}, 0x6A82},
         "impossible de sélectionner le DF Tachograph_G2 (6A82)"},
        {"6985 on a signature",
         [](const TBytes& c, int n) { return IsSignature(c) && n == 1; },
         {{}, 0x6985},
         "impossible de signer l'EF 0501"},
        {"a short signature",
         [](const TBytes& c, int n) { return IsSignature(c) && n == 3; },
         {TBytes(63, 0x11), 0x9000},
         "signature de 63 octets au lieu de 64 pour l'EF 0520"},
        {"an error word on a read",
         [](const TBytes& c, int) { return c[1] == 0xB0 && c[2] == 0x8E; }, // Driver_Activity
         {{}, 0x6281},
         "impossible de lire l'EF 0504"},
        {"a failed hash",
         [](const TBytes& c, int n) { return c[0] == 0x80 && c[1] == 0x2A && n == 4; },
         {{}, 0x6400},
         "impossible de hacher l'EF 050E"},
        {"no Card_Sign certificate",
         [](const TBytes& c, int) { return c[1] == 0xB0 && c[2] == 0x83; },
         {{}, 0x6A82},
         "impossible de lire l'EF C101"},
        {"a certificate EF that holds no certificate",
         [](const TBytes& c, int) { return c[1] == 0xB0 && c[2] == 0x84; },
         {TBytes(204, 0x00), 0x9000},
         "l'EF C108 du DF Tachograph_G2 ne contient pas de certificat"},
        {"an EF shorter than its Application_Identification says",
         nullptr,
         {},
         "impossible de lire l'EF 0505 du DF Tachograph_G2 (6700)",
         [](tachosim::TCardContent& content) { content.G2Files[0x0505].resize(9602 - 48); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tachosim::TCardContent content = SecondGenerationCard(
            TCardKind::ckDriver, TCardGeneration::cgSecondV2, TCurve::cvNistP256);
        if (c.change) {
            c.change(content);
        }
        TG2Run run(std::move(content));
        std::map<int, int> occurrences;
        int rule = 0;
        run.Channel.Intercept = [&](const TBytes& command) -> std::optional<card::TCardResponse> {
            if (!c.target) {
                return std::nullopt;
            }
            // Occurrences of each kind of command: SELECT, READ, HASH, PSO.
            const int kind = command[1] == 0xA4   ? 0
                             : command[0] == 0x80 ? 1
                             : command[1] == 0x2A ? 2
                                                  : 3;
            const int n = ++occurrences[kind];
            if (c.target(command, n) && rule++ == 0) {
                return c.answer;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(run.Download.Detect());
        try {
            run.Download.Read(ListedIn(WholeCardFileList));
            ADD_FAILURE() << "the download went on";
        } catch (const EDownloadFailure& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.failure), std::string::npos)
                << failure.what();
        }
    }
}

TEST(TachographG2Download, AStopRequestEndsTheReadingWithNothing) {
    TG2Run run(
        SecondGenerationCard(TCardKind::ckDriver, TCardGeneration::cgSecondV2, TCurve::cvNistP256));
    ASSERT_TRUE(run.Download.Detect());
    run.Host.StopAfterBytes = 5000;
    EXPECT_TRUE(run.Download.Read(ListedIn(WholeCardFileList)).empty());
    EXPECT_LT(run.Host.Bytes, 6000) << "it stopped at the next chunk";
}

TEST(CvCertificateInfo, LengthAndSignatureLengthOfTheEmulatorsCertificates) {
    for (const TCurve curve : {TCurve::cvNistP256, TCurve::cvBrainpoolP256r1, TCurve::cvNistP384,
                               TCurve::cvBrainpoolP512r1, TCurve::cvNistP521}) {
        const tachosim::TCardContent content =
            SecondGenerationCard(TCardKind::ckWorkshop, TCardGeneration::cgSecondV1, curve);
        const TBytes& certificate = content.G2Files.at(0xC101);
        SCOPED_TRACE(tachosim::CurveInfo(curve).ShortName);
        EXPECT_EQ(CvCertificateLength(std::span(certificate).first(5)), certificate.size());
        EXPECT_EQ(SignatureLengthOfKey(certificate), 2 * tachosim::CurveInfo(curve).OrderBytes);
    }
    EXPECT_EQ(CvCertificateLength(TBytes(204, 0)), std::nullopt);
    EXPECT_EQ(CvCertificateLength(TBytes{0x7F, 0x21, 0x83, 0x01, 0x00}), std::nullopt);
    // The indefinite length, which the checker refuses, is not taken for 128 bytes either.
    EXPECT_EQ(CvCertificateLength(TBytes{0x7F, 0x21, 0x80, 0x7F, 0x4E}), std::nullopt);
}

} // namespace
} // namespace tal::download
