// A page's view of a card download: the card source's events forwarded to the card service, as
// the program's hub does, on pcscd with the virtual readers and the emulator.
#include "CardContent.h"
#include "CardImage.h"
#include "download/DarbSource1BCard.h"
#include "service/TalCardService.h"
#include "support/DownloadRecorder.h"
#include "support/EmulatedCard.h"
#include "support/ImageRecords.h"
#include "support/PcscTestSuite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace tal::service {
namespace {

struct THub : ITalCardHost {
    ITalCardReceiver* Receiver = nullptr;
    std::mutex AlertsLock;
    std::vector<std::string> Alerts;
    void Alert(const std::string& message) override {
        std::lock_guard lock(AlertsLock);
        Alerts.push_back(message);
    }
    bool HubExists() const override { return true; }
    void RegisterReceiverOnce(ITalCardReceiver* receiver) override {
        if (Receiver == nullptr) {
            Receiver = receiver;
        }
    }
    void PostServiceConnected() override {}
};

// As the program's hub does: the service's file list asked, every event forwarded to it.
void ForwardToTheService(download::TDarbSource1BCard& source, THub& hub) {
    source.SetFileListPolicy([&hub](std::uint32_t) {
        return hub.Receiver != nullptr ? hub.Receiver->FileListToRead() : std::string();
    });
    source.OnEvent = [&hub](download::TDarbSource& src, download::TDarbSourceEventType type,
                            std::uint32_t session) {
        if (hub.Receiver != nullptr) {
            hub.Receiver->Receive(&src, session, type, "", "", 0);
        }
    };
}

// Until the service's status is this one, within the time: its last status answer in answer.
bool WaitForStatus(core::TManualEventLoop& loop, TTalCard& service, std::int32_t status,
                   TTalCardStatusAnswer& answer, int withinMs) {
    return testing::PumpUntil(
        loop,
        [&] {
            service.GetStatus(answer);
            return answer.Status == status;
        },
        withinMs);
}

// Until the service offers a block (a minute at most): its status answer.
bool WaitForData(core::TManualEventLoop& loop, TTalCard& service, TTalCardStatusAnswer& waiting) {
    return WaitForStatus(loop, service, tsDataWaiting, waiting, 60000);
}

// Until the card's session has ended (ten seconds at most).
bool WaitForSessionEnd(core::TManualEventLoop& loop, TTalCard& service) {
    TTalCardStatusAnswer answer;
    return WaitForStatus(loop, service, tsCardSessionEnded, answer, 10000);
}

class CardServiceEndToEnd : public testing::TPcscTestSuite {};

TEST_F(CardServiceEndToEnd, APageSeesTheDownloadAndFetchesTheImage) {
    core::TManualEventLoop loop;
    THub hub;
    TTalCard service(hub);
    // A page polls every few milliseconds and could miss a state the card passes through in
    // less: the reading thread waits (a bounded time) until the page has seen 101 and 103.
    std::mutex seenLock;
    std::condition_variable seenChanged;
    std::set<std::int32_t> seen;
    auto waitUntilSeen = [&](std::int32_t status) {
        std::unique_lock lock(seenLock);
        seenChanged.wait_for(lock, std::chrono::seconds(5), [&] { return seen.count(status) > 0; });
    };
    bool firstProgress = true;
    download::TDarbSource1BCard source(loop);
    source.SetFileListPolicy([&](std::uint32_t) {
        return hub.Receiver != nullptr ? hub.Receiver->FileListToRead() : std::string();
    });
    source.OnEvent = [&](download::TDarbSource& src, download::TDarbSourceEventType type,
                         std::uint32_t session) {
        if (type == download::dsetProgress && firstProgress) {
            firstProgress = false;
            waitUntilSeen(tsCardInserted);
        }
        if (hub.Receiver != nullptr) {
            hub.Receiver->Receive(&src, session, type, "", "", 0);
        }
        if (type == download::dsetIdentified) {
            waitUntilSeen(tsCardIdentified);
        }
    };
    ASSERT_EQ(service.Connect(), 1);

    std::vector<std::int32_t> statuses;
    std::vector<std::int32_t> progress;
    TTalCardStatusAnswer waiting;
    auto poll = [&] {
        TTalCardStatusAnswer answer;
        service.GetStatus(answer);
        if (statuses.empty() || statuses.back() != answer.Status) {
            statuses.push_back(answer.Status);
        }
        {
            std::lock_guard lock(seenLock);
            seen.insert(answer.Status);
        }
        seenChanged.notify_all();
        if (answer.Status == tsCardDownloading) {
            progress.push_back(answer.Size);
        }
        if (answer.Status == tsDataWaiting) {
            waiting = answer;
            return true;
        }
        return false;
    };
    tachosim::TCardSigner imageSigner;
    const std::vector<tachosim::TImageRecord> loaded = tachosim::ImageOfCard(
        tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                               imageSigner),
        imageSigner);
    testing::TEmulatedCardSetup slow;
    slow.Connector.DelayMs = 2; // so that a polling page sees the intermediate states
    testing::TEmulatedCard card(
        [&](const tachosim::TCardSigner&) { return tachosim::ContentFromImage(loaded, true); },
        slow);
    ASSERT_TRUE(testing::PumpUntil(loop, poll, 60000));

    // Nothing, inserted, (the progress of the identification reads, which a page may miss),
    // identified, progress, waiting.
    const auto identified = std::find(statuses.begin(), statuses.end(), tsCardIdentified);
    if (identified != statuses.end() && identified - statuses.begin() == 3 &&
        statuses[2] == tsCardDownloading) {
        statuses.erase(statuses.begin() + 2);
    }
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{tsNothing, tsCardInserted, tsCardIdentified,
                                                   tsCardDownloading, tsDataWaiting}));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.size(), 10u);
    EXPECT_EQ(waiting.Id, 1);
    EXPECT_EQ(waiting.Size, waiting.TotalSize);
    EXPECT_EQ(waiting.SValue, "");

    std::vector<std::uint8_t> image;
    ASSERT_EQ(service.GetData(waiting.Id, image), 0);
    EXPECT_EQ(static_cast<std::int32_t>(image.size()), waiting.Size);
    // The image is the card's download: every record the loaded image's record.
    testing::ExpectRecordsOf(loaded, tachosim::ParseCardImage(image));
    TTalCardStatusAnswer after;
    service.GetStatus(after);
    EXPECT_EQ(after.Status, tsCardDownloading);
    EXPECT_EQ(after.Size, 100);

    card.Remove();
    ASSERT_TRUE(WaitForSessionEnd(loop, service));
}

// A download that fails leaves the status bytes as the platform's clients know them, but the
// page (the diagnosis call) and the user (an alert) learn that it failed and why: an error word
// of the card, or the card pulled out half-way.
TEST_F(CardServiceEndToEnd, AFailedDownloadIsToldWithItsReason) {
    struct TCase {
        const char* Name;
        const char* Fault;    // null: none
        bool PulledHalfWay;   // the card is pulled out at 20 %
        int StallAfter;       // the card stops answering after this many commands; 0: never
        const char* InReason; // in the reason told
        // Makes the card another one than a second-generation driver card.
        std::function<void(tachosim::TCardContent&)> Change = nullptr;
    };
    // A company or control card's EF Application_Identification: its type, its structure
    // version and a record count, five bytes.
    const auto shortApplication = [](std::uint8_t type, bool firstGeneration) {
        return [type, firstGeneration](tachosim::TCardContent& content) {
            if (firstGeneration) {
                content.G2Files.clear();
            }
            content.TachoFiles[0x0501] = {type, 0x00, 0x00, 0x00, 0x80};
            if (!content.G2Files.empty()) {
                content.G2Files[0x0501] = {type, 0x01, 0x01, 0x00, 0x80};
            }
        };
    };
    const TCase cases[] = {
        {"an error word on a signature", "G2:0523/sign:6985", false, 0, "6985"},
        {"an error word on a read", "G2:0504/read:6581", false, 0, "6581"},
        {"the card pulled out", nullptr, true, 0, ""},
        {"a card that stops answering", nullptr, false, 30, "la carte ne répond plus"},
        {"a company card", nullptr, false, 0, "carte entreprise : rien à télécharger",
         shortApplication(4, false)},
        {"a first-generation control card", nullptr, false, 0,
         "carte de contrôle : rien à télécharger", shortApplication(3, true)},
        {"a first application naming a company card", nullptr, false, 0,
         "carte entreprise : rien à télécharger",
         [](tachosim::TCardContent& content) {
             content.G2Files.clear();
             tachosim::SetCardType(content, 4);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        core::TManualEventLoop loop;
        THub hub;
        TTalCard service(hub);
        download::TDarbSource1BCard source(loop);
        source.SetCommandDeadline(std::chrono::seconds(1));
        ForwardToTheService(source, hub);
        ASSERT_EQ(service.Connect(), 1);
        testing::TEmulatedCardSetup setup;
        setup.Connector.DelayMs = c.PulledHalfWay ? 3 : 0;
        setup.Connector.StallAfterCommands = c.StallAfter;
        if (c.Fault != nullptr) {
            setup.Faults.push_back(tachosim::ParseFaultRule(c.Fault));
        }
        testing::TEmulatedCard card(
            [&c](const tachosim::TCardSigner& signer) {
                tachosim::TGeneratorOptions options =
                    tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
                options.Generation = tachosim::TCardGeneration::cgSecondV2;
                options.G2 = tachosim::DefaultG2Counts(tachosim::TCardKind::ckDriver,
                                                       tachosim::TCardGeneration::cgSecondV2);
                tachosim::TCardContent content = tachosim::GenerateCard(options, signer);
                if (c.Change) {
                    c.Change(content);
                }
                return content;
            },
            setup);
        bool pulled = false;
        ASSERT_TRUE(testing::PumpUntil(
            loop,
            [&] {
                TTalCardStatusAnswer answer;
                service.GetStatus(answer);
                if (c.PulledHalfWay && !pulled && answer.Status == tsCardDownloading &&
                    answer.Size >= 20) {
                    pulled = true;
                    card.Remove();
                }
                return service.LastDownload().State == TDownloadState::dsFailed;
            },
            60000))
            << DownloadStateWord(service.LastDownload().State);
        const TDownloadCourse course = service.LastDownload();
        EXPECT_NE(course.Reason.find(c.InReason), std::string::npos) << course.Reason;
        TTalCardStatusAnswer answer;
        service.GetStatus(answer);
        EXPECT_NE(answer.Status, tsDataWaiting) << "no image of a failed download";
        std::lock_guard lock(hub.AlertsLock);
        ASSERT_EQ(hub.Alerts.size(), 1u) << "said once";
        EXPECT_EQ(hub.Alerts[0], TTalCard::FailureAlert(course.Reason));
        EXPECT_EQ(hub.Alerts[0].rfind("Échec de la lecture de la carte : retirez-la et "
                                      "réinsérez-la",
                                      0),
                  0u);
        if (c.StallAfter > 0) {
            // The reading thread still waits in its command: stopping it does not wait for good.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(source.StopReadings(std::chrono::milliseconds(300)));
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            card.Remove(); // the command ends in an error, and the thread with it
            EXPECT_TRUE(source.StopReadings(std::chrono::seconds(20)));
        }
    }
}

// A second-generation card whose second application does not answer is downloaded as far as it
// goes (the first application), and the page and the user are told what the image lacks.
TEST_F(CardServiceEndToEnd, ASecondGenerationCardWithoutItsSecondApplicationIsSaid) {
    core::TManualEventLoop loop;
    THub hub;
    TTalCard service(hub);
    download::TDarbSource1BCard source(loop);
    ForwardToTheService(source, hub);
    ASSERT_EQ(service.Connect(), 1);
    testing::TEmulatedCard card([](const tachosim::TCardSigner& signer) {
        tachosim::TGeneratorOptions options =
            tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
        options.Generation = tachosim::TCardGeneration::cgSecondV2;
        tachosim::TCardContent content = tachosim::GenerateCard(options, signer);
        content.G2Files.clear(); // EF DIR still names it
        return content;
    });
    TTalCardStatusAnswer waiting;
    ASSERT_TRUE(WaitForData(loop, service, waiting));
    const TDownloadCourse course = service.LastDownload();
    EXPECT_EQ(course.State, TDownloadState::dsDone);
    EXPECT_EQ(course.Reason.rfind("première application seulement", 0), 0u) << course.Reason;
    std::lock_guard lock(hub.AlertsLock);
    EXPECT_NE(std::find(hub.Alerts.begin(), hub.Alerts.end(),
                        "Carte téléchargée, " + course.Reason),
              hub.Alerts.end());
}

// Once the page holds a card's image (it fetched it, after the check), the card is told it was
// downloaded: a driver card's LastCardDownload set to now, a workshop card's calibration count
// reset, in each application it has. Never before the fetch, never after an incomplete download,
// not when the setting says no; a card that refuses is a warning, the download still done.
TEST_F(CardServiceEndToEnd, TheCardLearnsItWasDownloadedOnceThePageHasItsImage) {
    using tachosim::TCardGeneration;
    using tachosim::TCardKind;
    struct TWrite {
        std::uint16_t FileId;
        bool Second;
        std::vector<std::uint8_t> Content;
    };
    struct TCase {
        const char* Name;
        TCardKind Kind;
        TCardGeneration Generation;
        const char* Fault; // null: none
        bool Fetch;
        bool Update;
        std::vector<std::pair<std::uint16_t, bool>> Written; // EF, second application
        const char* InAlert; // null: no alert
    };
    const TCase cases[] = {
        {"a second-generation driver card", TCardKind::ckDriver, TCardGeneration::cgSecondV2,
         nullptr, true, true, {{0x050E, false}, {0x050E, true}}, nullptr},
        {"a first-generation workshop card", TCardKind::ckWorkshop, TCardGeneration::cgFirst,
         nullptr, true, true, {{0x0509, false}}, nullptr},
        {"an image the page did not fetch", TCardKind::ckDriver, TCardGeneration::cgFirst, nullptr,
         false, true, {}, nullptr},
        {"the setting off", TCardKind::ckDriver, TCardGeneration::cgSecondV2, nullptr, true, false,
         {}, nullptr},
        {"a file missed in the download", TCardKind::ckDriver, TCardGeneration::cgFirst,
         "0505/read:6581", true, true, {}, nullptr},
        {"the second application refusing", TCardKind::ckDriver, TCardGeneration::cgSecondV2,
         "G2:050E/update:6581", true, true, {{0x050E, false}},
         "première application seulement : écriture refusée dans l'EF 050E du DF "
         "Tachograph_G2 (6581)"},
        {"the card refusing", TCardKind::ckWorkshop, TCardGeneration::cgSecondV1,
         "G1:0509/update:6A82", true, true, {}, "l'EF 0509 du DF Tachograph (6A82)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        core::TManualEventLoop loop;
        THub hub;
        TTalCard service(hub);
        service.SetCardDownloadUpdate(c.Update);
        download::TDarbSource1BCard source(loop);
        ForwardToTheService(source, hub);
        ASSERT_EQ(service.Connect(), 1);
        std::mutex writesLock;
        std::vector<TWrite> writes;
        testing::TEmulatedCardSetup setup;
        setup.OnUpdate = [&](std::uint16_t fileId, bool second,
                             const std::vector<std::uint8_t>& content) {
            std::lock_guard lock(writesLock);
            writes.push_back({fileId, second, content});
        };
        if (c.Fault != nullptr) {
            setup.Faults.push_back(tachosim::ParseFaultRule(c.Fault));
        }
        const std::uint16_t cardDownload = c.Kind == TCardKind::ckDriver ? 0x050E : 0x0509;
        // Taken as the content is made, before the emulator's thread owns it.
        std::vector<std::uint8_t> before;
        testing::TEmulatedCard card(
            [&](const tachosim::TCardSigner& signer) {
                tachosim::TGeneratorOptions options = tachosim::DefaultGeneratorOptions(c.Kind);
                options.Generation = c.Generation;
                options.G2 = tachosim::DefaultG2Counts(c.Kind, c.Generation);
                tachosim::TCardContent content = tachosim::GenerateCard(options, signer);
                before = content.TachoFiles.at(cardDownload);
                return content;
            },
            setup);
        TTalCardStatusAnswer waiting;
        ASSERT_TRUE(WaitForData(loop, service, waiting));
        const auto fetched = std::chrono::system_clock::now();
        if (c.Fetch) {
            std::vector<std::uint8_t> image;
            ASSERT_EQ(service.GetData(waiting.Id, image), 0);
            // Card_Download is in the image as the card held it before it was told.
            bool found = false;
            for (const tachosim::TImageRecord& record : tachosim::ParseCardImage(image)) {
                if (record.FileId == cardDownload && record.Kind == tachosim::TRecordKind::rkData) {
                    EXPECT_EQ(record.Value, before);
                    found = true;
                }
            }
            EXPECT_TRUE(found || c.Fault != nullptr) << "Card_Download in the image";
        }
        const bool answerDue = c.Fetch && c.Update && c.Fault == nullptr ? true
                               : c.InAlert != nullptr;
        if (answerDue) {
            ASSERT_TRUE(testing::PumpUntil(
                loop, [&] { return service.CardUpdate(waiting.Id).has_value(); }, 20000));
            EXPECT_EQ(service.CardUpdate(waiting.Id)->Written, c.InAlert == nullptr);
        }
        // Its removal ends the session: nothing is written after it.
        card.Remove();
        ASSERT_TRUE(WaitForSessionEnd(loop, service));
        std::lock_guard lock(writesLock);
        std::vector<std::pair<std::uint16_t, bool>> written;
        for (const TWrite& write : writes) {
            written.emplace_back(write.FileId, write.Second);
            if (write.FileId == 0x050E) {
                // LastCardDownload: the time of the download, in seconds since 1970.
                const auto value = static_cast<std::int64_t>(
                    std::uint32_t{write.Content.at(0)} << 24 |
                    std::uint32_t{write.Content.at(1)} << 16 |
                    std::uint32_t{write.Content.at(2)} << 8 | write.Content.at(3));
                const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                                    fetched.time_since_epoch())
                                    .count();
                EXPECT_NEAR(static_cast<double>(value), static_cast<double>(at), 30.0);
            } else {
                EXPECT_EQ(write.Content, (std::vector<std::uint8_t>{0, 0}));
            }
        }
        EXPECT_EQ(written, c.Written);
        std::lock_guard alertsLock(hub.AlertsLock);
        const auto warned = std::find_if(hub.Alerts.begin(), hub.Alerts.end(), [](const auto& a) {
            return a.find("n'a pas enregistré") != std::string::npos;
        });
        if (c.InAlert == nullptr) {
            EXPECT_EQ(warned, hub.Alerts.end()) << *warned;
        } else {
            ASSERT_NE(warned, hub.Alerts.end());
            EXPECT_NE(warned->find(c.InAlert), std::string::npos) << *warned;
            EXPECT_EQ(service.LastDownload().State, TDownloadState::dsDone) << "not a failure";
        }
    }
}

} // namespace
} // namespace tal::service
