// Card downloads through the card source, on pcscd with the virtual readers and the emulator.
#include "CardContent.h"
#include "CardImage.h"
#include "download/DarbSource1BCard.h"
#include "core/Crypto.h"
#include "core/Text.h"
#include "pcsc/SCardContext.h"
#include "report/CardReport.h"
#include "pcsc/scardman.h"
#include "support/DownloadRecorder.h"
#include "support/EmulatedCard.h"
#include "support/G2ImageCheck.h"
#include "support/ImageRecords.h"
#include "support/PcscTestSuite.h"
#include "support/ReaderWait.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sys/wait.h>

namespace tal::download {
namespace {

using tachosim::TImageRecord;
using tachosim::TRecordKind;
using testing::ExpectRecordsOf;
using testing::PumpUntil;
using testing::TDownloadRecorder;
using testing::TEmulatedCard;
using testing::TEmulatedCardSetup;
using testing::VirtualReaderNames;
using TBytes = std::vector<std::uint8_t>;

constexpr int DownloadTimeoutMs = 30000;

// One source with its recorder on a manual loop run in real time.
struct TSourceFixture {
    core::TManualEventLoop Loop;
    TDownloadRecorder Recorder;
    std::unique_ptr<TDarbSource1BCard> Source;

    TSourceFixture() {
        Source = std::make_unique<TDarbSource1BCard>(Loop, Recorder.LogHandler());
        Recorder.Attach(*Source);
    }
    // The first session's events once it has ended (the card pulled after the download).
    std::uint32_t DownloadAndRemove(TEmulatedCard& card) {
        EXPECT_TRUE(PumpUntil(
            Loop, [&] { return Finished(); }, DownloadTimeoutMs));
        card.Remove();
        const std::uint32_t session = Recorder.Sessions().empty() ? 0 : Recorder.Sessions()[0];
        EXPECT_TRUE(PumpUntil(
            Loop, [&] { return Recorder.Has(session, dsetDisconnected); }, DownloadTimeoutMs));
        return session;
    }
    bool Finished() const {
        const auto sessions = Recorder.Sessions();
        return !sessions.empty() && (Recorder.Has(sessions[0], dsetDisconnecting) ||
                                     Recorder.Has(sessions[0], dsetDisconnected));
    }
};

std::vector<TImageRecord> Records(const TBytes& image) {
    return tachosim::ParseCardImage(image);
}

std::vector<std::pair<std::uint16_t, TRecordKind>> Tags(const std::vector<TImageRecord>& records) {
    std::vector<std::pair<std::uint16_t, TRecordKind>> tags;
    for (const TImageRecord& record : records) {
        tags.emplace_back(record.FileId, record.Kind);
    }
    return tags;
}

// The records the service's list gives for a card whose every file reads well.
std::vector<std::pair<std::uint16_t, TRecordKind>> ExpectedTags(bool driver) {
    const auto data = TRecordKind::rkData;
    const auto signature = TRecordKind::rkSignature;
    std::vector<std::pair<std::uint16_t, TRecordKind>> tags = {
        {0x0002, data}, {0x0005, data}, {0x0501, data}, {0x0501, signature},
        {0xC100, data}, {0xC108, data}, {0x0520, data}, {0x0520, signature}};
    // Card_Download as the card held it, then Driving_Licence_Info or a workshop's Calibration.
    for (const int fileId : driver ? std::vector<int>{0x050E, 0x0521}
                                   : std::vector<int>{0x0509, 0x050A}) {
        const auto id = static_cast<std::uint16_t>(fileId);
        tags.insert(tags.end(), {{id, data}, {id, signature}});
    }
    for (const int fileId : {0x0502, 0x0503, 0x0504, 0x0505, 0x0506, 0x0507, 0x0508, 0x0522}) {
        const auto id = static_cast<std::uint16_t>(fileId);
        tags.insert(tags.end(), {{id, data}, {id, signature}});
    }
    return tags;
}

const TBytes& FileOf(const tachosim::TCardContent& content, std::uint16_t fileId) {
    const auto master = content.MasterFiles.find(fileId);
    return master != content.MasterFiles.end() ? master->second : content.TachoFiles.at(fileId);
}

// The records of the first application (the master file's and DF Tachograph's) come first, in the
// service list's order, each the card's file, each signature verifiable with the card's RSA key.
void ExpectFirstApplication(const TEmulatedCard& card, const std::vector<TImageRecord>& records,
                            bool driver) {
    std::vector<TImageRecord> first;
    std::copy_if(records.begin(), records.end(), std::back_inserter(first),
                 [](const TImageRecord& r) {
                     return r.Kind == TRecordKind::rkData || r.Kind == TRecordKind::rkSignature;
                 });
    ASSERT_EQ(Tags(first), ExpectedTags(driver));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), records.begin()));
    const std::string pem = card.Signer().PublicKeyPem();
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i].Kind == TRecordKind::rkData) {
            EXPECT_EQ(first[i].Value, FileOf(card.Card().Content(), first[i].FileId))
                << std::hex << first[i].FileId;
        } else {
            EXPECT_TRUE(tachosim::VerifySignature(pem, first[i - 1].Value, first[i].Value))
                << std::hex << first[i].FileId;
        }
    }
}

std::string TextField(const TBytes& data, std::size_t offset, std::size_t length) {
    std::string text(data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

tachosim::TCardContent DriverCard(const tachosim::TCardSigner& signer) {
    return tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                                  signer);
}

tachosim::TCardContent WorkshopCard(const tachosim::TCardSigner& signer) {
    return tachosim::GenerateCard(
        tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckWorkshop), signer);
}

tachosim::TGeneratorOptions SmallDriverOptions() {
    tachosim::TGeneratorOptions options =
        tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
    options.EventsPerType = 6;
    options.FaultsPerType = 12;
    options.ActivityLength = 1000;
    options.Vehicles = 84;
    options.Places = 84;
    return options;
}

// A second-generation version-2 driver card with few records in either application.
tachosim::TCardContent SmallSecondGenerationDriver(const tachosim::TCardSigner& signer) {
    tachosim::TGeneratorOptions options = SmallDriverOptions();
    options.Generation = tachosim::TCardGeneration::cgSecondV2;
    options.G2 = {2, 2, 600, 4, 4, 0, 4, 4, 4, 4, 4, 4, 100};
    return tachosim::GenerateCard(options, signer);
}

// The virtual reader speaks T=1: each READ BINARY of the first application asks for 252 bytes,
// so that its answer fits one block of 254.
int Chunks(int length) {
    return (length + 251) / 252;
}

class CardDownload : public testing::TPcscTestSuite {};

TEST_F(CardDownload, SyntheticCardsDownloadToVerifiedImagesWithTheRightEventsAndProgress) {
    struct Case {
        tachosim::TCardKind kind;
        int events, faults, activity, vehicles, places, calibrations;
    };
    const Case cases[] = {
        {tachosim::TCardKind::ckDriver, 12, 24, 13776, 200, 112, 0},
        {tachosim::TCardKind::ckDriver, 6, 12, 5544, 84, 84, 0},
        {tachosim::TCardKind::ckWorkshop, 3, 6, 198, 4, 6, 88},
        {tachosim::TCardKind::ckWorkshop, 3, 6, 492, 8, 8, 255},
    };
    for (const Case& c : cases) {
        const bool driver = c.kind == tachosim::TCardKind::ckDriver;
        SCOPED_TRACE(std::string(driver ? "driver" : "workshop") + " activity " +
                     std::to_string(c.activity));
        tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(c.kind);
        options.Seed = static_cast<std::uint32_t>(c.activity);
        options.EventsPerType = c.events;
        options.FaultsPerType = c.faults;
        options.ActivityLength = c.activity;
        options.Vehicles = c.vehicles;
        options.Places = c.places;
        options.Calibrations = c.calibrations;
        TEmulatedCard card([&](const tachosim::TCardSigner& signer) {
            return tachosim::GenerateCard(options, signer);
        });
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        ASSERT_NE(session, 0u);
        const auto& content = card.Card().Content();

        // Image: the list's order, every record the card's file, every signature verifiable.
        const std::vector<TImageRecord> records = Records(fixture.Recorder.Image(session));
        EXPECT_EQ(Tags(records), ExpectedTags(driver));
        ExpectFirstApplication(card, records, driver);

        // Events: connecting, progress, identified, progress, data, disconnecting, disconnected.
        auto types = fixture.Recorder.EventTypes(session);
        std::vector<TDarbSourceEventType> withoutProgress;
        int progressBeforeIdentified = 0;
        bool identified = false;
        for (TDarbSourceEventType type : types) {
            if (type == dsetProgress) {
                progressBeforeIdentified += identified ? 0 : 1;
            } else {
                withoutProgress.push_back(type);
                identified = identified || type == dsetIdentified;
            }
        }
        EXPECT_EQ(withoutProgress, (std::vector<TDarbSourceEventType>{
                                       dsetConnecting, dsetIdentified, dsetDataAvailable,
                                       dsetDisconnecting, dsetDisconnected}));
        // One progress event per READ BINARY: EF ICC, EF IC, EF 0501 (twice on a workshop card)
        // and EF 0520 before identification.
        EXPECT_EQ(progressBeforeIdentified, driver ? 4 : 5);
        int reads = progressBeforeIdentified + 2; // and the two certificates
        for (const TImageRecord& record : records) {
            if (record.Kind == TRecordKind::rkData && record.FileId != 0x0002 &&
                record.FileId != 0x0005 && record.FileId != 0xC100 && record.FileId != 0xC108) {
                reads += Chunks(static_cast<int>(record.Value.size()));
            }
        }
        const std::vector<int> progress = fixture.Recorder.Progress(session);
        ASSERT_EQ(static_cast<int>(progress.size()), reads);
        const int expected = driver ? 144 * c.events + 48 * c.faults + c.activity +
                                          31 * c.vehicles + 10 * c.places + 2240
                                    : 105 * c.calibrations + 144 * c.events + 48 * c.faults +
                                          c.activity + 31 * c.vehicles + 10 * c.places + 1989;
        int bytesRead = 0;
        for (const TImageRecord& record : records) {
            bytesRead +=
                record.Kind == TRecordKind::rkData ? static_cast<int>(record.Value.size()) : 0;
        }
        // Identification reads: EF 0501 (a workshop card's eleventh byte on its own) and EF 0520.
        bytesRead += (driver ? 10 : 11) + (driver ? 143 : 211);
        EXPECT_EQ(progress.back(), static_cast<int>(std::trunc(bytesRead * 100.0 / expected)));
        EXPECT_LT(progress.back(), 100);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        // Identity from EF Identification.
        const TBytes& identification = content.TachoFiles.at(0x0520);
        EXPECT_EQ(fixture.Recorder.CardNumber(session),
                  std::string(identification.begin() + 1, identification.begin() + 17));
        const std::size_t surname = driver ? 66 : 138;
        EXPECT_EQ(fixture.Recorder.HolderName(session),
                  TextField(identification, surname, 35) + " " +
                      TextField(identification, surname + 36, 35));
        EXPECT_EQ(fixture.Recorder.DeviceName(session), VirtualReaderNames[0]);
        EXPECT_EQ(fixture.Source->SessionCount(), 0) << "the session ends with its card";
    }
}

// Second-generation cards through the smart-card service: the first application as on a
// first-generation card, then the second whole with signatures that verify against the
// image's own Card_Sign certificate, the progress running once to 100, the generation logged.
TEST_F(CardDownload, SecondGenerationCardsDownloadBothApplicationsWhole) {
    struct Case {
        tachosim::TCardKind kind;
        tachosim::TCardGeneration generation;
        tachosim::TCurve curve;
    };
    const Case cases[] = {
        {tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2,
         tachosim::TCurve::cvNistP256},
        {tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV1,
         tachosim::TCurve::cvNistP384},
        {tachosim::TCardKind::ckWorkshop, tachosim::TCardGeneration::cgSecondV2,
         tachosim::TCurve::cvBrainpoolP384r1},
        {tachosim::TCardKind::ckWorkshop, tachosim::TCardGeneration::cgSecondV1,
         tachosim::TCurve::cvBrainpoolP256r1},
    };
    for (const Case& c : cases) {
        const bool driver = c.kind == tachosim::TCardKind::ckDriver;
        const int version = c.generation == tachosim::TCardGeneration::cgSecondV2 ? 2 : 1;
        SCOPED_TRACE(std::string(driver ? "driver" : "workshop") + " version " +
                     std::to_string(version) + " " + tachosim::CurveInfo(c.curve).ShortName);
        TEmulatedCard card([&](const tachosim::TCardSigner& signer) {
            tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(c.kind);
            options.Generation = c.generation;
            options.G2 = tachosim::DefaultG2Counts(c.kind, c.generation);
            options.Curve = c.curve;
            return tachosim::GenerateCard(options, signer);
        });
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        ASSERT_NE(session, 0u);
        const auto& content = card.Card().Content();
        const std::vector<TImageRecord> records = Records(fixture.Recorder.Image(session));

        ExpectFirstApplication(card, records, driver);
        testing::ExpectWholeSecondApplication(content, records);

        const std::vector<int> progress = fixture.Recorder.Progress(session);
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 100);
        const auto logs = fixture.Recorder.Logs();
        EXPECT_NE(std::find(logs.begin(), logs.end(),
                            "Carte de deuxième génération, version " + std::to_string(version)),
                  logs.end());
        auto types = fixture.Recorder.EventTypes(session);
        types.erase(std::remove(types.begin(), types.end(), dsetProgress), types.end());
        EXPECT_EQ(types, (std::vector<TDarbSourceEventType>{dsetConnecting, dsetIdentified,
                                                            dsetDataAvailable, dsetDisconnecting,
                                                            dsetDisconnected}));
    }
}

// A card that announces extended length, through pcscd and a reader that carries extended
// APDUs, is read in pieces as large as its answers may be: the same bytes in fewer commands than
// the same card announcing nothing.
TEST_F(CardDownload, ACardThatTakesExtendedCommandsIsReadInLargePieces) {
    std::map<bool, int> commands;
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended" : "short");
        testing::TEmulatedCardSetup setup;
        if (extended) {
            setup.Connector.Atr = tachosim::ParseHexBytes(tachosim::ExtendedLengthAtrHex);
        }
        tachosim::TCardContent loaded;
        TEmulatedCard card(
            [&](const tachosim::TCardSigner& signer) {
                tachosim::TGeneratorOptions options =
                    tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckWorkshop);
                options.Generation = tachosim::TCardGeneration::cgSecondV2;
                options.G2 = tachosim::DefaultG2Counts(options.Kind, options.Generation);
                tachosim::TCardContent content = tachosim::GenerateCard(options, signer);
                // The card takes them either way; only its ATR says so or not.
                tachosim::AnnounceExtendedLength(content, {2050, 2050});
                loaded = content;
                return content;
            },
            setup);
        TSourceFixture fixture;
        const int before = card.CommandsAnswered();
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        ASSERT_NE(session, 0u);
        commands[extended] = card.CommandsAnswered() - before;
        const std::vector<TImageRecord> records = Records(fixture.Recorder.Image(session));
        ExpectFirstApplication(card, records, false);
        testing::ExpectWholeSecondApplication(loaded, records);
        const auto logs = fixture.Recorder.Logs();
        const bool saidSo = std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
            return line.find("Longueur étendue : réponses de 2050 octets au plus, lecture par "
                             "2048 octets") != std::string::npos;
        });
        EXPECT_EQ(saidSo, extended);
    }
    // Selects, hashes and signatures stay; the reads shrink (203 against 381 on this card).
    EXPECT_LT(commands[true] * 10, commands[false] * 6)
        << commands[true] << " commands against " << commands[false];
}

// A second-generation card whose second application cannot be read whole gives no image: the
// session ends with dsetError, as a first-generation card without its application does.
TEST_F(CardDownload, ASecondApplicationThatFailsGivesNoImage) {
    for (const char* rule : {"G2:0504/read:6581", "G2:0523/sign:6985", "G2:0505/hash:6400"}) {
        SCOPED_TRACE(rule);
        TEmulatedCardSetup setup;
        setup.Faults.push_back(tachosim::ParseFaultRule(rule));
        TEmulatedCard card(SmallSecondGenerationDriver, setup);
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        EXPECT_TRUE(fixture.Recorder.Has(session, dsetError));
        EXPECT_FALSE(fixture.Recorder.Has(session, dsetDataAvailable));
        EXPECT_TRUE(fixture.Recorder.Image(session).empty());
    }
}

// The card sees the fewest commands the download can be made with, as the emulator traced them:
// every file selected once and read once (in chunks of 252 bytes), hashed and signed once where
// the list signs it, the tachograph application selected once, and nothing else.
TEST_F(CardDownload, EachFileIsSelectedReadHashedAndSignedOnce) {
    for (const bool workshop : {false, true}) {
        SCOPED_TRACE(workshop ? "workshop card" : "driver card");
        std::mutex traceLock;
        std::vector<std::string> commands;
        TEmulatedCardSetup setup;
        setup.Connector.Trace = [&](const std::string& line) {
            if (line.rfind("> ", 0) == 0) {
                std::lock_guard lock(traceLock);
                commands.push_back(line.substr(2));
            }
        };
        TEmulatedCard card(workshop ? WorkshopCard : DriverCard, setup);
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        const std::vector<TImageRecord> records = Records(fixture.Recorder.Image(session));
        ASSERT_FALSE(records.empty());

        std::map<std::string, int> selects; // by file identifier
        int selectApplication = 0;
        int selectSecondApplication = 0; // the card's generation asked, once
        int directoryReads = 0;          // and, without that application, EF DIR read once
        int reads = 0;
        int hashes = 0;
        int signatures = 0;
        std::vector<std::string> others;
        {
            std::lock_guard lock(traceLock);
            for (const std::string& command : commands) {
                if (command.rfind("00 A4 02 0C 02 ", 0) == 0) {
                    ++selects[command.substr(15)];
                } else if (command.rfind("00 A4 04 0C 06 FF 54 41 43 48 4F", 0) == 0) {
                    ++selectApplication;
                } else if (command == "00 A4 04 0C 06 FF 53 4D 52 44 54") {
                    ++selectSecondApplication;
                } else if (command == "00 B0 9E 00 14") {
                    ++directoryReads;
                } else if (command.rfind("00 B0 ", 0) == 0) {
                    ++reads;
                } else if (command == "80 2A 90 00") {
                    ++hashes;
                } else if (command.rfind("00 2A 9E 9A", 0) == 0) {
                    ++signatures;
                } else {
                    others.push_back(command);
                }
            }
        }
        int expectedReads = 0;
        int signedFiles = 0;
        std::set<std::string> filesInImage;
        for (const TImageRecord& record : records) {
            if (record.Kind == TRecordKind::rkData) {
                expectedReads += Chunks(static_cast<int>(record.Value.size()));
                char id[6];
                std::snprintf(id, sizeof id, "%02X %02X", record.FileId >> 8, record.FileId & 0xFF);
                filesInImage.insert(id);
            } else {
                ++signedFiles;
            }
        }
        for (const auto& [file, count] : selects) {
            EXPECT_EQ(count, 1) << "EF " << file << " selected " << count << " times";
        }
        std::set<std::string> filesSelected;
        for (const auto& [file, count] : selects) {
            filesSelected.insert(file);
        }
        EXPECT_EQ(filesSelected, filesInImage) << "the files of the list, and no other";
        EXPECT_EQ(selectApplication, 1);
        EXPECT_EQ(selectSecondApplication, 1);
        EXPECT_EQ(directoryReads, 1);
        // A workshop card's EF 0501 is one byte longer than a driver card's: identification
        // reads its first ten bytes, which tell the card's type, then the eleventh.
        EXPECT_EQ(reads, expectedReads + (workshop ? 1 : 0));
        EXPECT_EQ(hashes, signedFiles);
        EXPECT_EQ(signatures, signedFiles);
        EXPECT_TRUE(others.empty()) << others.front();
    }
}

TEST_F(CardDownload, LogLinesOfADriverCardMatchTheRecordedRun) {
    TEmulatedCard card(DriverCard);
    TSourceFixture fixture;
    fixture.DownloadAndRemove(card);
    std::vector<std::string> expected = {"Nombre de lecteur(s) carte connecté(s) : 2",
                                         " --- Using reader : Virtual PCD 00 00",
                                         "Lecture du fichier $0002",
                                         "Lecture du fichier $0005",
                                         "Lecture du fichier $C108",
                                         "Lecture du fichier $C100"};
    for (const char* fileId : {"0501", "0520", "050E", "0521", "0502", "0503", "0504", "0505",
                               "0506", "0507", "0508", "0522"}) {
        expected.push_back(std::string("Hachage du fichier $") + fileId);
        expected.push_back(std::string("Lecture du fichier $") + fileId);
        expected.push_back(std::string("Signature du fichier $") + fileId);
    }
    expected.push_back("*** Lecture terminée ***");
    std::vector<std::string> logs = fixture.Recorder.Logs();
    ASSERT_EQ(logs.size(), expected.size());
    // The reader line carries the local date and time in front: "dd/mm/yyyy hh:mm:ss".
    ASSERT_EQ(logs[1].size(), 19 + expected[1].size());
    EXPECT_EQ(logs[1][2], '/');
    logs[1] = logs[1].substr(19);
    EXPECT_EQ(logs, expected);
}

// Another application holding the card alone as it comes in (a middleware probing it): the
// reading tries again for a moment and reads the card whole once it lets go.
TEST_F(CardDownload, ACardHeldByAnotherApplicationAtInsertionIsReadOnceItLetsGo) {
    TEmulatedCard card(DriverCard);
    const pcsc::TSCardContext other = pcsc::TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(pcsc::SCardLib().SCardConnect(other.Handle(), VirtualReaderNames[0],
                                            SCARD_SHARE_EXCLUSIVE,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle,
                                            &protocol),
              SCARD_S_SUCCESS);
    TSourceFixture fixture;
    const auto refused = [&] {
        for (const std::string& line : fixture.Recorder.Logs()) {
            if (line.find("nouvel essai") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(PumpUntil(fixture.Loop, refused, 10000)) << "the first attempt refused";
    pcsc::SCardLib().SCardDisconnect(handle, SCARD_LEAVE_CARD);
    const std::uint32_t session = fixture.DownloadAndRemove(card);
    EXPECT_EQ(Tags(Records(fixture.Recorder.Image(session))), ExpectedTags(true));
}

TEST_F(CardDownload, CardLoadedFromAnImageDownloadsToTheSameRecords) {
    tachosim::TCardSigner imageSigner;
    tachosim::TGeneratorOptions options =
        tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
    options.Seed = 77;
    // In the order of real downloads.
    const std::vector<TImageRecord> loaded =
        tachosim::ImageOfCard(tachosim::GenerateCard(options, imageSigner), imageSigner);
    TEmulatedCard card(
        [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(loaded, true); });
    TSourceFixture fixture;
    const std::uint32_t session = fixture.DownloadAndRemove(card);
    const std::vector<TImageRecord> records = Records(fixture.Recorder.Image(session));
    EXPECT_EQ(Tags(records), ExpectedTags(true));
    ExpectRecordsOf(loaded, records);
}

TEST_F(CardDownload, FailuresOnOneFileAreLoggedAndTheDownloadGoesOn) {
    struct Case {
        const char* fault;
        const char* logLine;
        std::vector<std::pair<std::uint16_t, TRecordKind>> missing;
    };
    const Case cases[] = {
        {"0504/read:6581",
         "Erreur Lecture Fichier  : 6581",
         {{0x0504, TRecordKind::rkData}, {0x0504, TRecordKind::rkSignature}}},
        {"0503/sign:6A88",
         "Erreur signature du fichier : 6A88",
         {{0x0503, TRecordKind::rkSignature}}},
        {"0505/select:6A82",
         "Erreur Select Fichier $0505 : 6A82",
         {{0x0505, TRecordKind::rkData}, {0x0505, TRecordKind::rkSignature}}},
        {"0502/hash:6400", "Erreur hachage du fichier : 6400", {}},
        {"C100/read:6700", "Erreur Lecture Fichier  : 6700", {{0xC100, TRecordKind::rkData}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TEmulatedCardSetup setup;
        setup.Faults = {tachosim::ParseFaultRule(c.fault)};
        TEmulatedCard card(
            [](const tachosim::TCardSigner& signer) {
                tachosim::TGeneratorOptions options =
                    tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
                options.ActivityLength = 5544;
                return tachosim::GenerateCard(options, signer);
            },
            setup);
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        EXPECT_TRUE(fixture.Recorder.Has(session, dsetDataAvailable));
        const auto logs = fixture.Recorder.Logs();
        EXPECT_NE(std::find(logs.begin(), logs.end(), c.logLine), logs.end());
        EXPECT_EQ(logs.back(), "*** Lecture terminée ***");
        auto expected = ExpectedTags(true);
        for (const auto& tag : c.missing) {
            expected.erase(std::remove(expected.begin(), expected.end(), tag), expected.end());
        }
        EXPECT_EQ(Tags(Records(fixture.Recorder.Image(session))), expected);
    }
}

TEST_F(CardDownload, CardsThatCannotBeIdentifiedEndWithAnError) {
    struct Case {
        const char* name;
        std::vector<const char*> faults;
        bool withoutTachographDF;
        const char* logLine;
    };
    const Case cases[] = {
        {"no tachograph application",
         {},
         true,
         "Erreur de lecture carte : impossible de sélectionner le DF Tachograph"},
        {"EF 0501 not selectable",
         {"0501/select:6A82"},
         false,
         "Erreur de lecture carte : impossible de sélectionner l'EF 0501"},
        {"EF 0501 unreadable",
         {"0501/read:6581"},
         false,
         "Erreur de lecture carte : impossible de lire l'EF 0501"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEmulatedCardSetup setup;
        for (const char* fault : c.faults) {
            setup.Faults.push_back(tachosim::ParseFaultRule(fault));
        }
        const bool noDF = c.withoutTachographDF;
        TEmulatedCard card(
            [noDF](const tachosim::TCardSigner& signer) {
                auto content = tachosim::GenerateCard(
                    tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckWorkshop), signer);
                content.HasTachographDF = !noDF;
                return content;
            },
            setup);
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        std::vector<TDarbSourceEventType> types;
        for (TDarbSourceEventType type : fixture.Recorder.EventTypes(session)) {
            if (type != dsetProgress) {
                types.push_back(type);
            }
        }
        EXPECT_EQ(types, (std::vector<TDarbSourceEventType>{dsetConnecting, dsetError,
                                                            dsetDisconnecting, dsetDisconnected}));
        EXPECT_EQ(fixture.Recorder.Progress(session).size(), 2u) << "EF ICC and EF IC were read";
        const auto logs = fixture.Recorder.Logs();
        EXPECT_EQ(logs.back(), c.logLine);
    }
}

TEST_F(CardDownload, UnknownCardTypeAndUnreadIdentification) {
    {
        SCOPED_TRACE("card type 3");
        TEmulatedCard card([](const tachosim::TCardSigner& signer) {
            auto content = tachosim::GenerateCard(
                tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver), signer);
            tachosim::SetCardType(content, 3);
            return content;
        });
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        // A type no download reads: the session fails, with no image that could pass for one.
        EXPECT_FALSE(fixture.Recorder.Has(session, dsetIdentified));
        EXPECT_FALSE(fixture.Recorder.Has(session, dsetDataAvailable));
        EXPECT_TRUE(fixture.Recorder.Has(session, dsetError));
        const auto logs = fixture.Recorder.Logs();
        EXPECT_NE(std::find(logs.begin(), logs.end(), "Carte non supportée"), logs.end());
        EXPECT_EQ(fixture.Recorder.CardNumber(session), "");
        EXPECT_EQ(fixture.Recorder.HolderName(session), "");
        EXPECT_TRUE(fixture.Recorder.Image(session).empty());
    }
    {
        SCOPED_TRACE("EF Identification unreadable");
        TEmulatedCardSetup setup;
        setup.Faults = {tachosim::ParseFaultRule("0520/read:6581")};
        TEmulatedCard card(DriverCard, setup);
        TSourceFixture fixture;
        const std::uint32_t session = fixture.DownloadAndRemove(card);
        EXPECT_TRUE(fixture.Recorder.Has(session, dsetIdentified));
        EXPECT_EQ(fixture.Recorder.CardNumber(session), "") << "no bytes the read did not fill";
        EXPECT_EQ(fixture.Recorder.HolderName(session), "");
        EXPECT_TRUE(fixture.Recorder.Has(session, dsetDataAvailable));
    }
}

TEST_F(CardDownload, CardPulledOutDuringTheDownloadEndsTheSessionWithoutData) {
    TEmulatedCardSetup setup;
    setup.Connector.RemoveAfterCommands = 40;
    TEmulatedCard card(DriverCard, setup);
    TSourceFixture fixture;
    ASSERT_TRUE(PumpUntil(
        fixture.Loop,
        [&] {
            const auto sessions = fixture.Recorder.Sessions();
            return !sessions.empty() && fixture.Recorder.Has(sessions[0], dsetDisconnected);
        },
        DownloadTimeoutMs));
    const std::uint32_t session = fixture.Recorder.Sessions()[0];
    // The thread logs the exception and raises its second dsetDisconnected after the first.
    PumpUntil(
        fixture.Loop,
        [&] {
            const auto raised = fixture.Recorder.EventTypes(session);
            return std::count(raised.begin(), raised.end(), dsetDisconnected) >= 2;
        },
        5000);
    EXPECT_EQ(fixture.Source->SessionCount(), 0);
    const auto types = fixture.Recorder.EventTypes(session);
    EXPECT_EQ(std::count(types.begin(), types.end(), dsetDisconnected), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), dsetDataAvailable), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), dsetDisconnecting), 0);
    const auto logs = fixture.Recorder.Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().rfind("Thread lecture carte Exception :", 0), 0u) << logs.back();
    std::cout << logs.back() << std::endl;
}

TEST_F(CardDownload, SessionLastsUntilTheCardIsRemoved) {
    TEmulatedCard card([](const tachosim::TCardSigner& signer) {
        tachosim::TGeneratorOptions options =
            tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckWorkshop);
        return tachosim::GenerateCard(options, signer);
    });
    TSourceFixture fixture;
    ASSERT_TRUE(PumpUntil(
        fixture.Loop, [&] { return fixture.Finished(); }, DownloadTimeoutMs));
    const std::uint32_t session = fixture.Recorder.Sessions()[0];
    // Left in the reader: the session and its data stay.
    PumpUntil(
        fixture.Loop, [] { return false; }, 600);
    EXPECT_FALSE(fixture.Recorder.Has(session, dsetDisconnected));
    TBytes image;
    const int written = fixture.Source->WriteSessionData(session, image);
    EXPECT_GT(written, 0);
    EXPECT_EQ(fixture.Source->WriteSessionData(session, image), written);
    EXPECT_EQ(static_cast<int>(image.size()), 2 * written) << "written whole each time";
    card.Remove();
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil(
        fixture.Loop, [&] { return fixture.Recorder.Has(session, dsetDisconnected); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(1));
    image.clear();
    EXPECT_EQ(fixture.Source->WriteSessionData(session, image), 0);
    EXPECT_EQ(fixture.Source->GetSessionProgress(session), 0);
    std::string text = "stale";
    fixture.Source->GetSessionIdentifier(session, text);
    EXPECT_EQ(text, "");
}

TEST_F(CardDownload, TwoCardsPresentTogetherAreTwoSessions) {
    auto maker = [](const tachosim::TCardSigner& signer) {
        tachosim::TGeneratorOptions options =
            tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
        options.ActivityLength = 5544;
        return tachosim::GenerateCard(options, signer);
    };
    TEmulatedCardSetup second;
    second.Reader = 1;
    TEmulatedCard first(maker);
    TEmulatedCard other(maker, second);
    TSourceFixture fixture;
    ASSERT_TRUE(PumpUntil(
        fixture.Loop,
        [&] {
            const auto sessions = fixture.Recorder.Sessions();
            return sessions.size() == 2 && fixture.Recorder.Has(sessions[0], dsetDataAvailable) &&
                   fixture.Recorder.Has(sessions[1], dsetDataAvailable);
        },
        DownloadTimeoutMs));
    const auto sessions = fixture.Recorder.Sessions();
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_NE(sessions[0], 0u);
    std::vector<std::string> devices = {fixture.Recorder.DeviceName(sessions[0]),
                                        fixture.Recorder.DeviceName(sessions[1])};
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<std::string>{VirtualReaderNames[0], VirtualReaderNames[1]}));
    EXPECT_NE(fixture.Recorder.Image(sessions[0]), fixture.Recorder.Image(sessions[1]));
}

TEST_F(CardDownload, WatchingStartsAgainAfterTheServiceCameBack) {
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    TSourceFixture fixture;
    ASSERT_EQ(fixture.Source->ReaderCount(), 2);
    Pcscd->Stop();
    PumpUntil(
        fixture.Loop, [&] { return !fixture.Source->Watcher()->Connected(); }, 5000);
    ASSERT_FALSE(fixture.Source->Watcher()->Connected()) << "the watch dropped the context";
    Pcscd->Start();
    fixture.Source->RestartWatching();
    ASSERT_TRUE(fixture.Source->Watcher() != nullptr && fixture.Source->Watcher()->Connected());
    TEmulatedCard card(WorkshopCard);
    const std::uint32_t session = fixture.DownloadAndRemove(card);
    EXPECT_TRUE(fixture.Recorder.Has(session, dsetDataAvailable)) << "cards are detected again";
}

TEST_F(CardDownload, AfterTheServiceRestartsCardsAreSeenWithoutBeingAsked) {
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    TSourceFixture fixture;
    ASSERT_EQ(fixture.Source->ReaderCount(), 2);
    const std::size_t linesBefore = fixture.Recorder.Logs().size();
    for (int restart = 0; restart < 2; ++restart) {
        Pcscd->Stop();
        ASSERT_TRUE(PumpUntil(
            fixture.Loop,
            [&] {
                return fixture.Source->Watcher() == nullptr ||
                       !fixture.Source->Watcher()->Connected();
            },
            5000))
            << "the watch notices that the service went";
        // Some periods without the service: it is tried again quietly.
        PumpUntil(
            fixture.Loop, [] { return false; }, 2 * TDarbSource1BCard::ServiceRetryPeriodMs);
        Pcscd->Start();
        ASSERT_TRUE(PumpUntil(
            fixture.Loop,
            [&] {
                return fixture.Source->Watcher() != nullptr &&
                       fixture.Source->Watcher()->Connected();
            },
            3 * TDarbSource1BCard::ServiceRetryPeriodMs))
            << "watching starts again by itself";
    }
    const std::vector<std::string> logs = fixture.Recorder.Logs();
    const std::vector<std::string> restartLines(logs.begin() + static_cast<long>(linesBefore),
                                                logs.end());
    const std::vector<std::string> once = {TDarbSource1BCard::ServiceGoneLine,
                                           TDarbSource1BCard::ServiceBackLine,
                                           "Nombre de lecteur(s) carte connecté(s) : 2"};
    std::vector<std::string> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(restartLines, expected) << "one line as the service goes, one as it comes back";

    TEmulatedCard card(DriverCard);
    const std::uint32_t session = fixture.DownloadAndRemove(card);
    EXPECT_TRUE(fixture.Recorder.Has(session, dsetDataAvailable)) << "a card inserted after the "
                                                                     "restart downloads";
}

TEST_F(CardDownload, TheRemovalWaitEndsOnRemovalAfterTwoMinutesOrWhenTheSourceGoes) {
    using namespace std::chrono_literals;
    for (const char* exit : {"removed", "two minutes", "source destroyed"}) {
        SCOPED_TRACE(exit);
        TSourceFixture fixture;
        std::atomic<std::int64_t> skippedMs{0};
        fixture.Source->SetClock([&] {
            return std::chrono::steady_clock::now() + std::chrono::milliseconds(skippedMs);
        });
        auto card = std::make_unique<TEmulatedCard>(DriverCard);
        ASSERT_TRUE(PumpUntil(
            fixture.Loop, [&] { return fixture.Finished(); }, DownloadTimeoutMs));
        const std::uint32_t session = fixture.Recorder.Sessions()[0];
        PumpUntil(
            fixture.Loop, [] { return false; }, 300);
        ASSERT_FALSE(fixture.Recorder.Has(session, dsetDisconnected)) << "waiting for the removal";
        const auto start = std::chrono::steady_clock::now();
        if (std::string(exit) == "removed") {
            card->Remove();
        } else if (std::string(exit) == "two minutes") {
            skippedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            TThreadLectureCarte::RemovalWaitLimit + 1s)
                            .count();
        } else {
            fixture.Source.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the thread stops at once";
            EXPECT_TRUE(fixture.Recorder.Has(session, dsetDisconnected));
            continue;
        }
        EXPECT_TRUE(PumpUntil(
            fixture.Loop, [&] { return fixture.Recorder.Has(session, dsetDisconnected); }, 5000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        if (std::string(exit) == "two minutes") {
            EXPECT_TRUE(fixture.Source->Watcher()->GetSelectedReaderState(0).States().Contains(
                            pcsc::rsCardPresent) ||
                        fixture.Source->Watcher()->GetSelectedReaderState(1).States().Contains(
                            pcsc::rsCardPresent))
                << "the card is still in";
        }
    }
}

TEST_F(CardDownload, ACardReadBeforeThePageConnectedIsReadAgainForIt) {
    TSourceFixture fixture;
    fixture.Recorder.GivesFileList = false; // no page yet
    TEmulatedCard card(DriverCard);
    ASSERT_TRUE(PumpUntil(
        fixture.Loop, [&] { return fixture.Finished(); }, DownloadTimeoutMs));
    const std::uint32_t first = fixture.Recorder.Sessions()[0];
    EXPECT_LT(Records(fixture.Recorder.Image(first)).size(), 8u) << "identification only";

    // The page connects: the card is read again, whole, without being taken out.
    fixture.Recorder.GivesFileList = true;
    fixture.Source->ReadCardsWaitingForThePage();
    ASSERT_EQ(fixture.Recorder.Sessions().size(), 2u);
    const std::uint32_t second = fixture.Recorder.Sessions()[1];
    EXPECT_NE(second, first);
    ASSERT_TRUE(PumpUntil(
        fixture.Loop, [&] { return fixture.Recorder.Has(second, dsetDataAvailable); },
        DownloadTimeoutMs));
    std::vector<TDarbSourceEventType> withoutProgress;
    for (const TDarbSourceEventType type : fixture.Recorder.EventTypes(second)) {
        if (type != dsetProgress && withoutProgress.size() < 3) {
            withoutProgress.push_back(type);
        }
    }
    EXPECT_EQ(withoutProgress, (std::vector<TDarbSourceEventType>{dsetConnecting, dsetIdentified,
                                                                  dsetDataAvailable}))
        << "as if just inserted";
    EXPECT_FALSE(fixture.Recorder.Progress(second).empty());
    EXPECT_EQ(Tags(Records(fixture.Recorder.Image(second))), ExpectedTags(true));

    // A card read whole is not read twice, however often pages connect.
    ASSERT_TRUE(PumpUntil(
        fixture.Loop, [&] { return fixture.Recorder.Has(second, dsetDisconnecting); },
        DownloadTimeoutMs));
    fixture.Source->ReadCardsWaitingForThePage();
    EXPECT_EQ(fixture.Recorder.Sessions().size(), 2u);
    card.Remove();
    EXPECT_TRUE(PumpUntil(
        fixture.Loop, [&] { return fixture.Recorder.Has(second, dsetDisconnected); },
        DownloadTimeoutMs));
}

TEST_F(CardDownload, ACardBeingReadIsLeftAloneWhenAPageConnects) {
    TSourceFixture fixture;
    fixture.Recorder.GivesFileList = false;
    TEmulatedCardSetup slow;
    slow.Connector.DelayMs = 20;
    TEmulatedCard card(DriverCard, slow);
    ASSERT_TRUE(PumpUntil(
        fixture.Loop, [&] { return !fixture.Recorder.Sessions().empty(); }, DownloadTimeoutMs));
    fixture.Source->ReadCardsWaitingForThePage();
    EXPECT_EQ(fixture.Recorder.Sessions().size(), 1u);
    card.Remove();
}

TEST_F(CardDownload, WithoutReadersTheSourceIdlesUntilRestarted) {
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    Pcscd->Stop();
    TSourceFixture fixture;
    EXPECT_EQ(fixture.Source->ReaderCount(), 0);
    EXPECT_EQ(fixture.Source->Watcher(), nullptr);
    EXPECT_EQ(fixture.Recorder.Logs(), std::vector<std::string>{"Pas de lecteur carte connecté"});
    fixture.Source->RestartWatching();
    EXPECT_EQ(fixture.Source->ReaderCount(), 0);
    Pcscd->Start();
    fixture.Source->RestartWatching();
    EXPECT_EQ(fixture.Source->ReaderCount(), 2);
    EXPECT_EQ(fixture.Recorder.Logs().back(), "Nombre de lecteur(s) carte connecté(s) : 2");
}

// The command-line tool, as an operator scripts it; what it says goes to errorsTo, what it
// prints to outputTo, when given.
int RunTool(const std::vector<std::string>& arguments, const std::string& errorsTo = "",
            const std::string& outputTo = "") {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!errorsTo.empty()) {
            const int file = ::open(errorsTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 2);
        }
        if (!outputTo.empty()) {
            const int file = ::open(outputTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(file, 1);
        }
        std::vector<char*> argv = {const_cast<char*>(TALJSCARD_DOWNLOAD)};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(TALJSCARD_DOWNLOAD, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileText(const std::string& path);

TEST_F(CardDownload, CommandLineToolWritesTheImageOrSaysWhyNot) {
    const std::string out = ::testing::TempDir() + "tool-download.ddd";
    std::remove(out.c_str());
    EXPECT_EQ(RunTool({"--timeout", "1", "--out", out}), 3) << "no card within the time";
    EXPECT_EQ(RunTool({"--reader", "No Such Reader", "--timeout", "1"}), 2);
    // A card loaded from an image (signatures replayed), of either generation: the tool's image
    // holds its records, both applications of a second-generation card.
    const std::pair<TEmulatedCard::TContentMaker, bool> cards[] = {
        {DriverCard, false}, {SmallSecondGenerationDriver, true}};
    for (const auto& [makeCard, secondGeneration] : cards) {
        tachosim::TCardSigner imageSigner;
        const std::vector<TImageRecord> loaded =
            tachosim::ImageOfCard(makeCard(imageSigner), imageSigner);
        TEmulatedCardSetup setup;
        setup.Reader = 1;
        TEmulatedCard card(
            [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(loaded, true); },
            setup);
        const std::string said = out + ".said";
        ASSERT_EQ(
            RunTool({"--reader", VirtualReaderNames[1], "--out", out, "--timeout", "10"}, said), 0);
        // The progress ends at 100 % once the image is in, whatever the card's last figure.
        std::ifstream saidFile(said);
        const std::string text((std::istreambuf_iterator<char>(saidFile)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("\rProgress: 100%\nWritten: " + out), std::string::npos) << text;
        const std::vector<TImageRecord> records = Records(tachosim::ReadBinaryFile(out));
        ExpectRecordsOf(loaded, records);
        EXPECT_EQ(testing::G2Records(records), testing::G2Records(loaded));
        EXPECT_EQ(testing::G2Records(records).empty(), !secondGeneration);
        std::vector<TImageRecord> first;
        std::copy_if(records.begin(), records.end(), std::back_inserter(first),
                     [](const TImageRecord& r) { return r.Kind <= TRecordKind::rkSignature; });
        EXPECT_EQ(Tags(first), ExpectedTags(true));
    }
    {
        TEmulatedCardSetup setup;
        setup.Faults = {tachosim::ParseFaultRule("0501/read:6581")};
        TEmulatedCard card(DriverCard, setup);
        EXPECT_EQ(RunTool({"--out", out + ".failed", "--timeout", "10"}), 1);
    }
    // Into a folder, under the conventional name; a place it could not write to is said before
    // any card is waited for, not after the download.
    const std::filesystem::path folder = ::testing::TempDir() + "tool-folder";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string said = (folder / ".." / "tool-folder.said").string();
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
    } refused[] = {
        {"no such folder", {"--out", (folder / "missing" / "x.ddd").string()}},
        {"a file name pattern with a folder", {"--out", folder.string(), "--name-pattern",
                                              "../{card}.DDD"}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> arguments = c.Arguments;
        arguments.insert(arguments.end(), {"--timeout", "30"});
        EXPECT_EQ(RunTool(arguments, said), 2);
        EXPECT_EQ(FileText(said).find("Waiting"), std::string::npos) << FileText(said);
    }
    {
        TEmulatedCard card(DriverCard);
        ASSERT_EQ(RunTool({"--out", folder.string(), "--timeout", "10"}, said), 0)
            << FileText(said);
        EXPECT_NE(FileText(said).find("Waiting up to 10 s for a card"), std::string::npos);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0],
                                     std::regex(R"(C_\d{8}_\d{4}_[A-Z]+_[A-Za-z0-9_]+\.DDD)")))
            << names[0];
    }
    std::filesystem::remove_all(folder);
}

std::string FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Once its image is written, the tool tells the card it was downloaded (both applications), unless
// told not to; its card report gives the last download as the card held it before, and the
// SHA-256 of the file written.
TEST_F(CardDownload, TheToolReportsTheCardAndTellsItOfTheDownload) {
    const std::string out = ::testing::TempDir() + "tool-report.ddd";
    const std::string printed = out + ".json";
    for (const bool update : {true, false}) {
        SCOPED_TRACE(update ? "told" : "--no-update");
        std::mutex writesLock;
        std::vector<std::pair<std::uint16_t, bool>> writes;
        TEmulatedCardSetup setup;
        setup.OnUpdate = [&](std::uint16_t fileId, bool second, const TBytes&) {
            std::lock_guard lock(writesLock);
            writes.emplace_back(fileId, second);
        };
        // Taken as the content is made, before the emulator's thread owns it.
        TBytes before;
        TEmulatedCard card(
            [&before](const tachosim::TCardSigner& signer) {
                tachosim::TCardContent content = SmallSecondGenerationDriver(signer);
                before = content.TachoFiles.at(0x050E);
                return content;
            },
            setup);
        const auto lastDownload = std::chrono::sys_seconds(std::chrono::seconds(
            std::uint32_t{before[0]} << 24 | std::uint32_t{before[1]} << 16 |
            std::uint32_t{before[2]} << 8 | before[3]));
        std::vector<std::string> arguments = {"--reader", VirtualReaderNames[0], "--out", out,
                                              "--timeout", "10", "--report"};
        if (!update) {
            arguments.push_back("--no-update");
        }
        ASSERT_EQ(RunTool(arguments, out + ".said", printed), 0) << FileText(out + ".said");
        const std::string report = FileText(printed);
        const std::string image = FileText(out);
        const core::TSha256Digest digest = core::Sha256(image);
        for (const std::string& member :
             {std::string("\"type\":\"driver\""), std::string("\"generation\":2"),
              "\"lastDownload\":\"" + report::IsoDateTime(lastDownload) + "\"",
              std::string(update ? "\"update\":{\"state\":\"written\"}"
                                 : "\"update\":{\"state\":\"off\"}"),
              "\"sha256\":\"" +
                  core::HexOfBytes(digest.data(), digest.size(), core::THexLetters::hlLower) +
                  "\""}) {
            EXPECT_NE(report.find(member), std::string::npos) << member << " in " << report;
        }
        card.Remove();
        std::lock_guard lock(writesLock);
        using TWrites = std::vector<std::pair<std::uint16_t, bool>>;
        const TWrites expected = update ? TWrites{{0x050E, false}, {0x050E, true}} : TWrites{};
        EXPECT_EQ(writes, expected);
    }
}

// The tool checks what it downloads (--verify) and what was saved (--check) against the roots it
// is given: the emulator's own root makes the card's image verified; the European root alone
// cannot vouch for an emulated card; a spoilt byte is named.
TEST_F(CardDownload, CommandLineToolChecksTheImageItWritesAndOnesSaved) {
    const std::string folder = ::testing::TempDir() + "tool-check-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder + "/roots");
    const std::string out = folder + "/card.ddd";
    const std::string said = folder + "/said.txt";
    const auto told = [&] {
        std::ifstream in(said);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    {
        TEmulatedCard card(DriverCard);
        tachosim::WriteBinaryFile(folder + "/roots/test-root.bin", card.Card().Content().G1RootKey);
        ASSERT_EQ(
            RunTool({"--out", out, "--timeout", "10", "--verify", "--roots", folder + "/roots"},
                    said),
            0)
            << told();
        EXPECT_NE(told().find("Téléchargement vérifié"), std::string::npos) << told();
    }
    const struct {
        const char* Name;
        std::vector<std::string> Arguments;
        int Status;
        const char* Said;
    } cases[] = {
        {"the saved image, the card's root",
         {"--check", out, "--roots", folder + "/roots"},
         0,
         "Téléchargement vérifié"},
        {"the European root only",
         {"--check", out},
         4,
         "Téléchargement non vérifié : racine non disponible : FD 54 53 54"},
        {"a spoilt byte",
         {"--check", out + ".spoilt", "--roots", folder + "/roots"},
         4,
         "Téléchargement non vérifié : signature fausse : fichier 0520"},
        {"no such file", {"--check", folder + "/none.ddd"}, 1, "cannot read"},
    };
    {
        // A card whose key fails on one file (a bit of its signature flipped): the download is
        // written, and the check names the file.
        TEmulatedCardSetup flipped;
        flipped.Faults = {tachosim::ParseFaultRule("0504/sign:flip")};
        TEmulatedCard card(DriverCard, flipped);
        std::filesystem::create_directories(folder + "/its-roots");
        tachosim::WriteBinaryFile(folder + "/its-roots/test-root.bin",
                                  card.Card().Content().G1RootKey);
        EXPECT_EQ(RunTool({"--out", out + ".flipped", "--timeout", "10", "--verify", "--roots",
                           folder + "/its-roots"},
                          said),
                  4)
            << told();
        EXPECT_NE(told().find("Téléchargement non vérifié : signature fausse : fichier 0504"),
                  std::string::npos)
            << told();
        EXPECT_TRUE(std::filesystem::exists(out + ".flipped")) << "written all the same";
    }
    std::vector<std::uint8_t> spoilt = tachosim::ReadBinaryFile(out);
    auto records = tachosim::ParseCardImage(spoilt);
    for (auto& record : records) {
        if (record.FileId == 0x0520 && record.Kind == tachosim::TRecordKind::rkData) {
            record.Value[3] ^= 0x40;
        }
    }
    tachosim::WriteBinaryFile(out + ".spoilt", tachosim::SerializeCardImage(records));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(RunTool(c.Arguments, said), c.Status) << told();
        EXPECT_NE(told().find(c.Said), std::string::npos) << told();
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tal::download

namespace tal::download {
namespace {

// The removal sweep: the card is pulled out after N commands. TAL_REMOVAL_SWEEP=all runs every N
// of a whole download (scripts/removal-sweep.sh); the default is a spread that meets every
// phase: EF ICC/IC, the generation asked, the application, identification, the certificates, a
// select, hash, read and signature of the files after them, and the points given (those of a
// second application).
std::vector<int> RemovalPoints(int commandsOfAWholeDownload, std::vector<int> more = {}) {
    const char* sweep = std::getenv("TAL_REMOVAL_SWEEP");
    std::vector<int> points;
    if (sweep != nullptr && std::string(sweep) == "all") {
        for (int n = 1; n < commandsOfAWholeDownload; ++n) {
            points.push_back(n);
        }
        return points;
    }
    points = {1,  2,  3,  4,  5,  6,  7,  8,  10,
              12, 14, 15, 16, 17, 18, 30, 60, commandsOfAWholeDownload - 2};
    points.insert(points.end(), more.begin(), more.end());
    return points;
}

void PullOutAfterEachPoint(const TEmulatedCard::TContentMaker& makeCard,
                           const std::vector<int>& secondApplicationPoints) {
    // How many commands a whole download of that card takes.
    int commands = 0;
    {
        TEmulatedCard card(makeCard);
        TSourceFixture fixture;
        fixture.DownloadAndRemove(card);
        commands = card.CommandsAnswered();
    }
    ASSERT_GT(commands, 60);
    std::vector<int> more;
    for (const int fromEnd : secondApplicationPoints) {
        more.push_back(commands - fromEnd);
    }
    TSourceFixture fixture;
    for (int n : RemovalPoints(commands, more)) {
        SCOPED_TRACE("pulled after " + std::to_string(n) + " commands of " +
                     std::to_string(commands));
        const std::size_t before = fixture.Recorder.Sessions().size();
        TEmulatedCardSetup setup;
        setup.Connector.RemoveAfterCommands = n;
        TEmulatedCard card(makeCard, setup);
        ASSERT_TRUE(PumpUntil(
            fixture.Loop,
            [&] {
                const auto sessions = fixture.Recorder.Sessions();
                return sessions.size() > before &&
                       fixture.Recorder.Has(sessions.back(), dsetDisconnected);
            },
            DownloadTimeoutMs));
        card.Remove();
        const std::uint32_t session = fixture.Recorder.Sessions().back();
        EXPECT_FALSE(fixture.Recorder.Has(session, dsetDataAvailable));
        PumpUntil(
            fixture.Loop, [&] { return fixture.Source->SessionCount() == 0; }, 2000);
        EXPECT_EQ(fixture.Source->SessionCount(), 0) << "the session is gone";
        EXPECT_TRUE(PumpUntil(
            fixture.Loop,
            [&] {
                return fixture.Source->Watcher()->GetSelectedReaderState(0).States().Contains(
                    pcsc::rsEmpty);
            },
            5000));
    }
    // The next card, a whole one, downloads correctly.
    TEmulatedCard card(makeCard);
    const std::size_t before = fixture.Recorder.Sessions().size();
    ASSERT_TRUE(PumpUntil(
        fixture.Loop,
        [&] {
            const auto sessions = fixture.Recorder.Sessions();
            return sessions.size() > before &&
                   fixture.Recorder.Has(sessions.back(), dsetDataAvailable);
        },
        DownloadTimeoutMs));
    const std::vector<TImageRecord> records =
        Records(fixture.Recorder.Image(fixture.Recorder.Sessions().back()));
    ExpectFirstApplication(card, records, true);
    if (card.Card().Content().SecondGeneration()) {
        testing::ExpectWholeSecondApplication(card.Card().Content(), records);
    }
}

TEST_F(CardDownload, SecondGenerationCardPulledOutAfterAnyCommandEndsTheSession) {
    // Counted from the end, over the second application's 66 commands on this card: its last
    // signature, reads, hashes and signatures of its files, its certificates and its select.
    PullOutAfterEachPoint(SmallSecondGenerationDriver, {1, 2, 3, 20, 40, 60, 63, 65, 66});
}

TEST_F(CardDownload, CardPulledOutAfterAnyCommandEndsTheSessionAndTheNextCardDownloads) {
    auto smallDriver = [](const tachosim::TCardSigner& signer) {
        return tachosim::GenerateCard(SmallDriverOptions(), signer);
    };
    PullOutAfterEachPoint(smallDriver, {});
}

TEST_F(CardDownload, EmptyFilesAreSelectedButNotRead) {
    TEmulatedCard card([](const tachosim::TCardSigner& signer) {
        tachosim::TGeneratorOptions options =
            tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
        options.EventsPerType = 0;
        options.ActivityLength = 5544;
        return tachosim::GenerateCard(options, signer);
    });
    TSourceFixture fixture;
    const std::uint32_t session = fixture.DownloadAndRemove(card);
    auto expected = ExpectedTags(true);
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](const auto& tag) { return tag.first == 0x0502; }),
                   expected.end());
    EXPECT_EQ(Tags(Records(fixture.Recorder.Image(session))), expected);
    const auto logs = fixture.Recorder.Logs();
    for (const char* line :
         {"Hachage du fichier $0502", "Lecture du fichier $0502", "Signature du fichier $0502"}) {
        EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
    }
}

TEST_F(CardDownload, DestroyingTheSourceMidDownloadEndsAndJoinsItsThreads) {
    TEmulatedCardSetup slow;
    slow.Connector.DelayMs = 5;
    TEmulatedCard card(DriverCard, slow);
    TSourceFixture fixture;
    ASSERT_TRUE(PumpUntil(
        fixture.Loop,
        [&] {
            const auto sessions = fixture.Recorder.Sessions();
            return !sessions.empty() && fixture.Recorder.Progress(sessions[0]).size() > 20;
        },
        DownloadTimeoutMs));
    const auto started = std::chrono::steady_clock::now();
    fixture.Source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::uint32_t session = fixture.Recorder.Sessions()[0];
    EXPECT_FALSE(fixture.Recorder.Has(session, dsetDataAvailable))
        << "a download stopped half-way is not offered as complete";
    EXPECT_TRUE(fixture.Recorder.Has(session, dsetDisconnected));
}

} // namespace
} // namespace tal::download
