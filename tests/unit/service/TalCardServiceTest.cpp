/*
 * Drives the card service from both of its sides: reader events go in through Receive, and the
 * calls a web page makes (Connect, GetStatus, GetData, Disconnect) read the outcome. A fake hub
 * records what the service registers, posts, logs and alerts, and a fake source supplies images,
 * names and failures by session number. Images and key files wait in a queue under increasing ids
 * until they are fetched or discarded. The tests fix the status codes and return values the page
 * relies on, and the rule that cards and keys are not handled at the same time.
 */
#include "service/TalCardService.h"

#include "core/Exception.h"
#include "download/ServiceFileList.h"
#include "support/FakeCardSource.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace tal::service {
namespace {

using namespace download;

// The hub as the service sees it.
struct TFakeHost : ITalCardHost {
    // Set to false to play a service that is called before its hub has started.
    bool Exists = true;
    ITalCardReceiver* Receiver = nullptr;
    int ServiceConnectedPosts = 0;
    bool HubExists() const override { return Exists; }
    // Keeps the first receiver and ignores later ones, so repeated Connect calls may register
    // again without effect.
    void RegisterReceiverOnce(ITalCardReceiver* receiver) override {
        if (Receiver == nullptr) {
            Receiver = receiver;
        }
    }
    void PostServiceConnected() override { ++ServiceConnectedPosts; }
    // Lines are kept in order, so tests can compare the whole list and thereby also catch a line
    // too many.
    std::vector<std::string> Logged;
    std::vector<std::string> Alerts;
    void Log(const std::string& line) override { Logged.push_back(line); }
    void Alert(const std::string& message) override { Alerts.push_back(message); }
};

using TFakeSource = testing::TFakeCardSource;

// Fixture for one service with its hub and card source. Host stands before Service because members
// are built in order of declaration and Service is constructed from it; in reverse order Host is
// also destroyed after it.
struct CardService : ::testing::Test {
    TFakeHost Host;
    TFakeSource Source;
    TTalCard Service{Host};

    // GetStatus must return 0 in whatever state a test asks; the state itself is in the answer.
    TTalCardStatusAnswer Status() {
        TTalCardStatusAnswer answer;
        EXPECT_EQ(Service.GetStatus(answer), 0);
        return answer;
    }
    // A card event carries its source and session but no file; the image is looked up in Source
    // under that session number.
    void Card(std::uint32_t session, TDarbSourceEventType type) {
        Service.Receive(&Source, session, type, "", "", 0);
    }
    // A key event has no source and session 0. Its file is described by mount point, full path and
    // size instead.
    void Key(TDarbSourceEventType type, const std::string& mount = "", const std::string& path = "",
             std::int32_t size = 0) {
        Service.Receive(nullptr, 0, type, mount, path, size);
    }
    // The key's files, in a folder of this test's own.
    std::filesystem::path KeyFolder = testing::OwnTestFolder("key");

    void TearDown() override { std::filesystem::remove_all(KeyFolder); }
    // The key's mount point: its files lie beneath it, as the import records them.
    std::string Mount() const { return KeyFolder.string(); }
    // Returns the full path, as key events need it. The stream is a temporary that closes at the
    // end of its statement, so the file is complete on disk before the path is used.
    std::string WriteFile(const std::string& name, std::size_t size) {
        const std::string path = (KeyFolder / name).string();
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
};

// Size and TotalSize change meaning with the status. With 106 they are progress out of 100; with
// 107 they are the bytes of the item on offer and of everything waiting, and the id and name
// belong to that item.
void ExpectStatus(const TTalCardStatusAnswer& a, std::int32_t status, std::int32_t id,
                  std::int32_t size, std::int32_t total, const std::string& name) {
    EXPECT_EQ(a.Status, status);
    EXPECT_EQ(a.Id, id);
    EXPECT_EQ(a.Size, size);
    EXPECT_EQ(a.TotalSize, total);
    EXPECT_EQ(a.SValue, name);
}

TEST_F(CardService, ConnectAndDisconnectResults) {
    ExpectStatus(Status(), 0, 0, 0, 100, "");
    // With no page connected there is nothing to end: -3. A second Connect while connected gives
    // -1.
    EXPECT_EQ(Service.Disconnect(), -3);
    EXPECT_EQ(Service.Connect(), 1);
    EXPECT_EQ(Service.Connect(), -1);
    EXPECT_EQ(Host.Receiver, &Service);
    EXPECT_EQ(Host.ServiceConnectedPosts, 2) << "posted on every Connect";
    EXPECT_EQ(Service.Disconnect(), 0);
    EXPECT_EQ(Service.Disconnect(), -3);
    // Successful connections are numbered: the refused call in between used no number, so this one
    // is 2, not 3.
    EXPECT_EQ(Service.Connect(), 2);
}

TEST_F(CardService, ConnectBeforeTheHubExistsRaisesAndChangesNothing) {
    Host.Exists = false;
    EXPECT_THROW(Service.Connect(), core::Exception);
    EXPECT_EQ(Host.Receiver, nullptr);
    Host.Exists = true;
    // Still number 1: the call that raised neither used a number nor left the service connected.
    EXPECT_EQ(Service.Connect(), 1);
}

TEST_F(CardService, ACardSessionAsThePageSeesIt) {
    EXPECT_EQ(Service.FileListToRead(), "") << "no page: identification only";
    Service.Connect();
    Source.Images[7] = {1, 2, 3, 4, 5};
    Card(7, dsetConnecting);
    ExpectStatus(Status(), 101, 0, 0, 100, "");
    Card(7, dsetIdentified);
    // The answer depends on the page: the same call gave an empty list before Connect.
    EXPECT_EQ(Service.FileListToRead(), WholeCardFileList) << "read whole for a connected page";
    ExpectStatus(Status(), 103, 0, 0, 100, "");
    Source.Progress = 42;
    Card(7, dsetProgress);
    ExpectStatus(Status(), 106, 0, 42, 100, "");
    Card(7, dsetDataAvailable);
    // Id 1 is the first image; its 5 bytes are also the total, as nothing else waits.
    ExpectStatus(Status(), 107, 1, 5, 5, "");
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Service.GetData(1, data), 0);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Service.GetData(1, data), -1) << "fetched already";
    // A refused fetch also empties the caller's buffer, so the bytes of the previous fetch cannot
    // be taken for new ones.
    EXPECT_TRUE(data.empty());
    // With the image taken but the card still in, the status falls back to reading, now at 100 of
    // 100.
    ExpectStatus(Status(), 106, 0, 100, 100, "");
    Card(7, dsetDisconnecting);
    Card(7, dsetDisconnected);
    ExpectStatus(Status(), 105, 0, 100, 100, "");
    Card(7, dsetDisconnected); // a second delivery changes nothing visible
    ExpectStatus(Status(), 105, 0, 100, 100, "");
}

TEST_F(CardService, AnImageNotFetchedGoesWithItsCard) {
    Service.Connect();
    Source.Images[3] = {9};
    Card(3, dsetConnecting);
    Card(3, dsetDataAvailable);
    Card(3, dsetDisconnected);
    std::vector<std::uint8_t> data;
    // Disconnecting the card removes its unfetched image, so id 1 is unknown although it was
    // offered before.
    EXPECT_EQ(Service.GetData(1, data), -1);
    ExpectStatus(Status(), 105, 0, 100, 100, "");
}

TEST_F(CardService, TwoCardsAtOnceKeepTheirOwnImages) {
    Service.Connect();
    Source.Images[1] = {0xA1};
    Source.Images[2] = {0xB2, 0xB2};
    Card(1, dsetConnecting);
    Card(2, dsetConnecting);
    Card(1, dsetDataAvailable);
    Card(2, dsetDataAvailable);
    // The oldest image is offered first: Size is its own 1 byte, TotalSize is 1 + 2 = 3.
    ExpectStatus(Status(), 107, 1, 1, 3, "");
    std::vector<std::uint8_t> data;
    Card(1, dsetDisconnected); // the first card leaves before its image was fetched
    EXPECT_EQ(Service.GetData(1, data), -1);
    // Removing the first image does not renumber the second, which is still fetched as 2.
    EXPECT_EQ(Service.GetData(2, data), 0);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0xB2, 0xB2})) << "the second card's own image";
    Key(dsetConnecting, Mount()); // dropped: a card session is still running
    Card(2, dsetDisconnected);
    // The key has to announce itself again, because its first connecting event was dropped and is
    // not remembered.
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), WriteFile("K.DDD", 10), 10);
    EXPECT_EQ(Status().Status, 107) << "with no card left, keys are handled again";
}

TEST_F(CardService, KeyFilesAreQueuedInOrderAndReadWhenFetched) {
    Service.Connect();
    const std::string first = WriteFile("F1.DDD", 25000);
    const std::string second = WriteFile("F2.V1B", 3000);
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), first, 25000);
    Key(dsetDataAvailable, Mount(), second, 3000);
    // The total is 25000 + 3000 = 28000, and the name is shown without its folder.
    ExpectStatus(Status(), 107, 1, 25000, 28000, "F1.DDD");
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Service.GetData(1, data), 0);
    EXPECT_EQ(data.size(), 25000u);
    ExpectStatus(Status(), 107, 2, 3000, 3000, "F2.V1B");
    // Queuing stored only the path and the size; the content is read at GetData, so a file deleted
    // in between is noticed there.
    std::remove(second.c_str()); // the file disappeared from the key
    EXPECT_EQ(Service.GetData(2, data), -1);
    // A failed fetch still takes the file off the queue. Otherwise the page would be offered id 2
    // over and over.
    ExpectStatus(Status(), 0, 0, 0, 100, "");
    const std::string empty = WriteFile("EMPTY.DDD", 0);
    Key(dsetDataAvailable, Mount(), empty, 0);
    // The id is 3: the failed fetch before it does not give its number back.
    EXPECT_EQ(Service.GetData(3, data), -1) << "an empty file yields no data";
}

#ifndef _WIN32
// Names in a legacy code page (a key written on an old system) reach the page as UTF-8, each its
// own: two of them never read alike, and each is still fetched by its id. (Windows gives names
// in UTF-16, which always read as UTF-8.)
TEST_F(CardService, KeyFileNamesThatAreNotUtf8ReachThePageDistinct) {
    Service.Connect();
    const std::string first = WriteFile("\xE9\xE9.DDD", 10);  // éé in ISO-8859-1
    const std::string second = WriteFile("\xE8\xE8.DDD", 20); // èè
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), first, 10);
    Key(dsetDataAvailable, Mount(), second, 20);
    // Each E9 byte becomes the two bytes C3 A9, so the name the page sees is not the one on disk.
    // The fetch below still succeeds, which shows that the file is opened by its original path and
    // not by the displayed name.
    ExpectStatus(Status(), 107, 1, 10, 30, "\xC3\xA9\xC3\xA9.DDD");
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Service.GetData(1, data), 0);
    EXPECT_EQ(data.size(), 10u);
    ExpectStatus(Status(), 107, 2, 20, 20, "\xC3\xA8\xC3\xA8.DDD");
    EXPECT_EQ(Service.GetData(2, data), 0);
    EXPECT_EQ(data.size(), 20u);
}
#endif

TEST_F(CardService, KeyRemovalDiscardsItsFilesAndCardsWaitForIt) {
    Service.Connect();
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), WriteFile("A.DDD", 5), 5);
    // Cards are held off while a file of the key is waiting, so the status below still offers
    // A.DDD.
    Card(4, dsetConnecting); // dropped while the key is handled
    ExpectStatus(Status(), 107, 1, 5, 5, "A.DDD");
    Key(dsetDisconnected, Mount());
    // Removal drops A.DDD unfetched and reports 203.
    ExpectStatus(Status(), 203, 0, 0, 100, "");
    // The earlier event for this card was lost, so it has to be sent again to be seen.
    Card(4, dsetConnecting);
    EXPECT_EQ(Status().Status, 101);
}

// A key left plugged in once the page has taken its files does not hold the next card up.
TEST_F(CardService, ACardIsReadOnceThePageHasTakenEveryFileOfAKeyStillPluggedIn) {
    Service.Connect();
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), WriteFile("A.DDD", 5), 5);
    Key(dsetDataAvailable, Mount(), WriteFile("B.DDD", 6), 6);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(Service.GetData(1, data), 0);
    // One of the two files is still queued, which is enough to keep the card out.
    Card(4, dsetConnecting); // dropped: a file of the key still waits
    ExpectStatus(Status(), 107, 2, 6, 6, "B.DDD");
    EXPECT_EQ(Service.GetData(2, data), 0);
    Card(4, dsetConnecting);
    EXPECT_EQ(Status().Status, 101) << "the key's files are taken: the card is seen";
    // The exclusion works both ways: once the card session has begun, further files of the key are
    // not queued, and the status stays at 101.
    Key(dsetDataAvailable, Mount(), WriteFile("C.DDD", 7), 7); // dropped: a card is read
    ExpectStatus(Status(), 101, 0, 0, 100, "");
}

TEST_F(CardService, AfterDisconnectNothingIsQueuedAndIdsAreNotReused) {
    Service.Connect();
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), WriteFile("X.DDD", 4), 4);
    EXPECT_EQ(Service.Disconnect(), 0);
    // Disconnect has already discarded X.DDD; Y.DDD is not queued, as no page is there to fetch
    // it.
    Key(dsetDataAvailable, Mount(), WriteFile("Y.DDD", 4), 4);
    ExpectStatus(Status(), 0, 0, 0, 100, "");
    Key(dsetDisconnected, Mount());
    EXPECT_EQ(Status().Status, 203) << "a key removal counts even when no page is connected";
    Service.Connect();
    Key(dsetConnecting, Mount());
    Key(dsetDataAvailable, Mount(), WriteFile("Z.DDD", 4), 4);
    // X.DDD had id 1 and Y.DDD received none, so Z.DDD is 2. Numbering runs on across connections,
    // and a page holding an old id cannot fetch a different file with it.
    EXPECT_EQ(Status().Id, 2);
}

// Each card image is checked once it is read, before it is offered: the verdict is said to the
// user, logged in one line with the card and kept for the page by the image's id; a failed
// check still offers the image.
// The verdict's alert: plain words first, the check's own in the log and for the page.
TEST(CardServiceAlerts, AVerdictIsSaidInPlainWords) {
    // The plain words follow from the reason inside the check's text, wherever it stands: the last
    // case has another clause before it. An unknown holder leaves out the name and its "de".
    // VerdictAlert needs no service object, so this is a plain TEST, under its own suite name
    // because GoogleTest does not mix TEST and TEST_F in one suite.
    const struct {
        const char* Holder;
        TImageVerdict Verdict;
        const char* Alert;
    } cases[] = {
        {"DUBOIS Nathalie", {true, "Téléchargement vérifié"},
         "Carte de DUBOIS Nathalie téléchargée et vérifiée"},
        {"", {true, "Téléchargement vérifié"}, "Carte téléchargée et vérifiée"},
        {"DUBOIS Nathalie",
         {false, "Téléchargement non vérifié : racine non disponible : FD 54 53 54 00 FF FF 01 "
                 "(certificat C108)"},
         "Carte de DUBOIS Nathalie téléchargée mais non authentifiée : certificat européen "
         "manquant"},
        {"X", {false, "Téléchargement non vérifié : fichier non signé : 0504"},
         "Carte de X téléchargée mais non authentifiée : image incomplète ou modifiée"},
        {"X", {false, "Téléchargement non vérifié : signature fausse : fichier 0520"},
         "Carte de X téléchargée mais non authentifiée : signature invalide"},
        {"X",
         {false, "Téléchargement non vérifié : deuxième application : certificat de la carte "
                 "(C101) d'une autre carte : 02 A7 au lieu de 13 88 (EF ICC)"},
         "Carte de X téléchargée mais non authentifiée : l'image mêle deux cartes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Alert);
        EXPECT_EQ(TTalCard::VerdictAlert(c.Holder, c.Verdict), c.Alert);
    }
}

// A download that fails is logged once, naming the card when it was identified.
TEST_F(CardService, AFailedDownloadIsLoggedOnceWithItsCard) {
    Service.Connect();
    // The pair is the card number and the holder's name, both of which appear in the log line.
    Source.Names[1] = {"F1000000123456 1", "DUBOIS Nathalie"};
    Source.Failures[1] = "la carte a refusé la lecture du fichier 0504 (6581)";
    // The error is followed by the disconnection, as when a card is pulled out after a failure;
    // the second event must not log the failure again.
    for (const auto type : {dsetConnecting, dsetProgress, dsetError, dsetDisconnected}) {
        Card(1, type);
    }
    // Session 2 has neither a name nor a failure text. It ends without an image, and this alone
    // makes it a failed download, with the removal given as the reason.
    for (const auto type : {dsetConnecting, dsetProgress, dsetDisconnected}) {
        Card(2, type); // pulled out before it was identified
    }
    EXPECT_EQ(Host.Logged,
              (std::vector<std::string>{
                  "Échec du téléchargement de la carte F1000000123456 1 (DUBOIS Nathalie) : la "
                  "carte a refusé la lecture du fichier 0504 (6581)",
                  "Échec du téléchargement de la carte : carte retirée avant la fin de la "
                  "lecture"}));
}

TEST_F(CardService, EachCardImageIsCheckedBeforeItIsOffered) {
    std::vector<std::vector<std::uint8_t>> checked;
    // The lambda refers to the local list and stays installed in the fixture's service, so no
    // image may be delivered after the test body ends. It passes images that begin with 1 and
    // fails others; front() needs an image that is not empty, as all are here.
    Service.SetImageChecker([&](const std::vector<std::uint8_t>& image) {
        checked.push_back(image);
        return image.front() == 1 ? TImageVerdict{true, "Téléchargement vérifié"}
                                  : TImageVerdict{false, "Téléchargement non vérifié : signature "
                                                         "fausse : fichier 0520"};
    });
    Service.Connect();
    Source.Images[1] = {1, 2, 3};
    // The trailing spaces are deliberate: the alert and the log line below must show both fields
    // trimmed.
    Source.Names[1] = {"F1000000123456 1 ", "DUBOIS Nathalie  "};
    Source.Images[2] = {9, 9};
    for (const std::uint32_t session : {1u, 2u}) {
        Card(session, dsetConnecting);
        Card(session, dsetDataAvailable);
    }
    // Stops the test here if a check is missing, since the next line indexes the list.
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[0], (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(Host.Alerts, (std::vector<std::string>{
                               "Carte de DUBOIS Nathalie téléchargée et vérifiée",
                               "Carte téléchargée mais non authentifiée : signature invalide"}));
    // The log has the byte count and the check's own wording, while the alert above has the plain
    // one. The second card has no name entry, so number and holder are left out.
    EXPECT_EQ(Host.Logged,
              (std::vector<std::string>{
                  "Carte F1000000123456 1 (DUBOIS Nathalie) téléchargée : 3 octets, "
                  "Téléchargement vérifié",
                  "Carte téléchargée : 2 octets, Téléchargement non vérifié : signature fausse : "
                  "fichier 0520"}));
    std::vector<std::uint8_t> data;
    // Id 2 is fetched while id 1 still waits: items need not be taken in order.
    EXPECT_EQ(Service.GetData(2, data), 0) << "a failed check still offers the image";
    EXPECT_EQ(data, (std::vector<std::uint8_t>{9, 9}));
    ASSERT_TRUE(Service.Verification(1));
    EXPECT_TRUE(Service.Verification(1)->Verified);
    ASSERT_TRUE(Service.Verification(2)) << "kept once fetched";
    EXPECT_FALSE(Service.Verification(2)->Verified);
    // No third image exists yet, so there is no verdict at all, which is different from a failed
    // one.
    EXPECT_FALSE(Service.Verification(3));
    // Only the last images' verdicts are kept.
    for (std::uint32_t session = 3; session < 3 + TTalCard::KeptVerdicts; ++session) {
        // The loop adds KeptVerdicts images with ids from 3 to 2 + KeptVerdicts. They fill the
        // store by themselves, so the verdict of id 1 has to be gone and that of the newest id
        // present.
        Source.Images[session] = {1};
        Card(session, dsetConnecting);
        Card(session, dsetDataAvailable);
    }
    EXPECT_FALSE(Service.Verification(1));
    EXPECT_TRUE(Service.Verification(static_cast<std::int32_t>(2 + TTalCard::KeptVerdicts)));
}

} // namespace
} // namespace tal::service
