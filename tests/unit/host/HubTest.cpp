// The hub with the fake PC/SC library in place of pcsc-lite (see tests/fakes), so that the
// readers it finds are the test's choice.
#include "host/Hub.h"
#include "download/DarbSource1BCard.h"

#include "core/ManualEventLoop.h"
#include "pcsc/scardman.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace tal::host {
namespace {

struct TRecordingView : IHubView {
    std::vector<std::string> Alerts;
    void ShowAlert(const std::string& message) override { Alerts.push_back(message); }
};

struct TRecordingReceiver : service::ITalCardReceiver {
    int Events = 0;
    void Receive(download::TDarbSource*, std::uint32_t, download::TDarbSourceEventType,
                 const std::string&, const std::string&, std::int32_t) override {
        ++Events;
    }
};

void SetReaderAttached(bool attached) {
    void* library = ::dlopen(pcsc::PcscLibraryName, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto set = reinterpret_cast<void (*)(int)>(::dlsym(library, "FakeSetReaderAttached"));
    ASSERT_NE(set, nullptr) << "run with the fake library: LD_LIBRARY_PATH=<build>/tests/fakes";
    set(attached ? 1 : 0);
}

struct Hub : ::testing::Test {
    std::string LogPath = ::testing::TempDir() + "hub-" + std::to_string(::getpid()) + ".log";
    void SetUp() override { ASSERT_TRUE(pcsc::SCardLib().Loaded()); }
    void TearDown() override { std::filesystem::remove(LogPath); }
};

TEST_F(Hub, AConnectingPageIsWarnedOfMissingReadersAndTheCertificateService) {
    struct Case {
        bool readers;
        bool certService;
        std::vector<std::string> alerts;
    };
    // Without a reader the user is told so at start as well.
    const Case cases[] = {
        {false, false, {"Aucun lecteur de carte connecté !", "Aucun lecteur de carte connecté !"}},
        {false,
         true,
         {"Aucun lecteur de carte connecté !",
          "Le service de propagation de certificat est actif !",
          "Aucun lecteur de carte connecté !\r\nLe service de propagation de certificat est actif "
          "!"}},
        {true,
         true,
         {"Le service de propagation de certificat est actif !",
          "\r\nLe service de propagation de certificat est actif !"}},
        {true, false, {}},
    };
    for (const Case& c : cases) {
        SetReaderAttached(c.readers);
        core::TManualEventLoop loop;
        TRecordingView view;
        TTalJsCardHub hub(loop, view, LogPath, [&] { return c.certService; });
        hub.PostServiceConnected();
        loop.RunPending();
        EXPECT_EQ(view.Alerts, c.alerts) << c.readers << c.certService;
    }
}

// A page connecting again and again (any logged-in page can call Connect) hears the same state
// once; the log counts the repeats when the state changes.
TEST_F(Hub, TheSameAlertIsSaidOncePerStateWithItsRepeatsCounted) {
    SetReaderAttached(false);
    {
        core::TManualEventLoop loop;
        TRecordingView view;
        TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
        for (int i = 0; i < 4; ++i) {
            hub.PostServiceConnected();
            loop.RunPending();
        }
        EXPECT_EQ(view.Alerts, (std::vector<std::string>{"Aucun lecteur de carte connecté !",
                                                         "Aucun lecteur de carte connecté !"}))
            << "at start, then once for the connecting pages";
        SetReaderAttached(true);
        hub.PostServiceConnected();
        loop.RunPending();
        SetReaderAttached(false);
        hub.PostServiceConnected();
        loop.RunPending();
        EXPECT_EQ(view.Alerts.size(), 3u) << "said again after the state changed";
        loop.Advance(3000);
    }
    std::ifstream log(LogPath);
    const std::string content((std::istreambuf_iterator<char>(log)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("Alerte répétée 3 fois : Aucun lecteur de carte connecté !"),
              std::string::npos)
        << content;
}

// Any logged-in page can call Connect as fast as it likes: the loop runs one pass for all the
// calls made while one is queued, so that a card inserted or a quit meanwhile is not kept waiting
// behind a queue of them.
TEST_F(Hub, AFloodOfConnectingPagesQueuesOnePass) {
    SetReaderAttached(false);
    core::TManualEventLoop loop;
    TRecordingView view;
    TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
    loop.RunPending();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1000; ++i) {
            hub.PostServiceConnected();
        }
        EXPECT_EQ(loop.RunPending(), 1) << "round " << round;
    }
    EXPECT_EQ(view.Alerts.size(), 2u) << "at start, then once for the connecting pages";
    // Each pass looked for readers again; the log says "no reader" once, then the repeats once
    // a reader is there.
    SetReaderAttached(true);
    hub.PostServiceConnected();
    loop.RunPending();
    loop.Advance(3000);
    std::ifstream log(LogPath);
    const std::string content((std::istreambuf_iterator<char>(log)),
                              std::istreambuf_iterator<char>());
    std::size_t said = 0;
    for (std::size_t at = content.find("Pas de lecteur carte connecté"); at != std::string::npos;
         at = content.find("Pas de lecteur carte connecté", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 2u) << "once, then its count: " << content;
    EXPECT_NE(content.find("Pas de lecteur carte connecté : constaté encore"), std::string::npos)
        << content;
}

// A reader plugged in later is found when a page connects, and at once on a "devices changed"
// message.
TEST_F(Hub, ReadersPluggedInLaterAreWatchedWhenAPageConnectsOrDevicesChange) {
    struct TCase {
        const char* Trigger;
        std::function<void(TTalJsCardHub&, core::TManualEventLoop&)> Notice;
    };
    const TCase cases[] = {
        {"a page connects",
         [](TTalJsCardHub& hub, core::TManualEventLoop& loop) {
             hub.PostServiceConnected();
             loop.RunPending();
         }},
        {"devices changed",
         [](TTalJsCardHub& hub, core::TManualEventLoop&) {
             hub.DeviceChange().WndProc({DBT_DEVNODES_CHANGED, nullptr});
         }},
    };
    for (const TCase& c : cases) {
        SetReaderAttached(false);
        core::TManualEventLoop loop;
        TRecordingView view;
        TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
        EXPECT_EQ(hub.Source().ReaderCount(), 0) << c.Trigger;
        EXPECT_EQ(view.Alerts, std::vector<std::string>{NoReaderAlert}) << "said at start";
        SetReaderAttached(true);
        c.Notice(hub, loop);
        EXPECT_EQ(hub.Source().ReaderCount(), 1) << c.Trigger;
        EXPECT_EQ(view.Alerts.size(), 1u) << c.Trigger << ": nothing more once the reader is in";
        loop.Advance(3000);
        EXPECT_GT(hub.LogFile().PendingCount() + std::filesystem::file_size(LogPath), 0u)
            << "the source's lines reach the log";
    }
}

// A volume's arrival scans it for download files and announces them to the receiver; its
// removal is announced whatever it held, and hides the window.
TEST_F(Hub, AVolumeIsScannedOnArrivalAndItsRemovalAnnounced) {
    SetReaderAttached(true);
    struct TKeyReceiver : service::ITalCardReceiver {
        std::vector<std::string> Seen;
        const TTalJsCardHub* Hub = nullptr;
        std::optional<core::TFileIdentity> Listed; // as the hub tells it while a file is announced
        void Receive(download::TDarbSource* src, std::uint32_t, download::TDarbSourceEventType type,
                     const std::string& key, const std::string& load, std::int32_t size) override {
            Seen.push_back(std::string(src == nullptr ? "key " : "card ") + std::to_string(type) +
                           " " + key + " " + load + " " + std::to_string(size));
            if (type == download::dsetDataAvailable) {
                Listed = Hub->ListedFile(load);
            }
        }
    };
    struct THidingView : TRecordingView {
        int Hidden = 0;
        void HideWindow() override { ++Hidden; }
    };
    const std::filesystem::path key =
        std::filesystem::path(::testing::TempDir()) / ("hub-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(key / "Download");
    std::ofstream(key / "Download" / "F.DDD") << "12345";
    core::TManualEventLoop loop;
    THidingView view;
    TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
    TDevBroadcastVolume volume;
    volume.MountPoint = key.string();
    // The scans run on their own thread; their announcements come back through the loop.
    auto settle = [&] {
        while (!hub.KeyScansIdle()) {
            loop.WaitAndRunPending(10);
        }
        loop.RunPending();
    };
    hub.DeviceChange().WndProc({DBT_DEVICEARRIVAL, &volume});
    settle();
    TKeyReceiver receiver;
    receiver.Hub = &hub;
    hub.RegisterReceiverOnce(&receiver);
    hub.DeviceChange().WndProc({DBT_DEVICEARRIVAL, &volume});
    settle();
    const std::string k = key.string();
    // The receiver learns which file the scan found under the path, until the key goes.
    struct stat file {};
    ASSERT_EQ(::stat((key / "Download" / "F.DDD").c_str(), &file), 0);
    const core::TFileIdentity identity{static_cast<std::uint64_t>(file.st_dev),
                                       static_cast<std::uint64_t>(file.st_ino)};
    EXPECT_EQ(receiver.Listed, identity);
    hub.DeviceChange().WndProc({DBT_DEVICEREMOVECOMPLETE, &volume});
    settle();
    EXPECT_FALSE(hub.ListedFile(k + "/Download/F.DDD"));
    EXPECT_EQ(receiver.Seen, (std::vector<std::string>{"key 0 " + k + "  0",
                                                       "key 4 " + k + " " + k + "/Download/F.DDD 5",
                                                       "key 6 " + k + "  0"}))
        << "before a page registered, the first scan announced nothing";
    EXPECT_EQ(view.Hidden, 1);
    std::filesystem::remove_all(key);
}

TEST_F(Hub, TheSlotReachesTheHubOnlyWhileItExists) {
    SetReaderAttached(true);
    THubSlot slot;
    EXPECT_FALSE(slot.HubExists());
    TRecordingReceiver receiver;
    slot.RegisterReceiverOnce(&receiver); // no hub yet: nothing to register with
    core::TManualEventLoop loop;
    TRecordingView view;
    {
        TTalJsCardHub hub(loop, view, LogPath, [] { return false; });
        slot.Set(&hub);
        EXPECT_TRUE(slot.HubExists());
        slot.RegisterReceiverOnce(&receiver);
        TRecordingReceiver other;
        slot.RegisterReceiverOnce(&other); // registered once, never replaced
        hub.Source().DoEvent(download::dsetConnecting, 5);
        EXPECT_EQ(receiver.Events, 1);
        EXPECT_EQ(other.Events, 0);
        slot.PostServiceConnected();
        slot.Set(nullptr);
    }
    EXPECT_NO_THROW(loop.RunPending()) << "a posted re-check after the hub went is dropped";
}

} // namespace
} // namespace tal::host
