// Download keys as a user's: FAT images mounted into a media root of the test while the device
// watch runs; its messages go through the device-change component to the key import.
#include "core/RealTimeEventLoop.h"
#include "host/DeviceChange.h"
#include "host/DeviceWatch.h"
#include "host/KeyImport.h"
#include "service/TalCardService.h"
#include "support/FatKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace tal::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TFatKey;

struct TAnnouncement {
    download::TDarbSourceEventType Type;
    std::string Origin;
    std::string Path;
    std::int32_t Size;
};

struct DownloadKeys : ::testing::Test {
    fs::path Folder = fs::path(::testing::TempDir()) / ("keys-" + std::to_string(::getpid()));
    fs::path MediaRoot = Folder / "media";
    core::TRealTimeEventLoop Loop;
    std::vector<TAnnouncement> Announced;
    std::vector<std::string> Logs;
    std::mutex LogsLock;
    TDownloadKeyImport Import{[this](download::TDarbSourceEventType type, const std::string& origin,
                                     const std::string& load, std::int32_t size,
                                     const core::TFileIdentity&) {
                                  Announced.push_back({type, origin, load, size});
                              },
                              [this](const std::string& line) {
                                  std::lock_guard lock(LogsLock);
                                  Logs.push_back(line);
                              }};
    TDeviceChangeExt Component;
    std::unique_ptr<TDeviceWatch> Watch;

    void SetUp() override {
        std::string why;
        if (!TFatKey::Available(why)) {
            GTEST_SKIP() << why;
        }
        fs::remove_all(Folder);
        fs::create_directories(MediaRoot);
        Component.Arrival = [this](TDeviceChange&, TDeviceType type, const TDevBroadcastHdr* p) {
            if (type == dtVOLUME) {
                Import.ScanVolume(static_cast<const TDevBroadcastVolume*>(p)->MountPoint);
            }
        };
        Component.RemoveComplete = [this](TDeviceChange&, TDeviceType type,
                                          const TDevBroadcastHdr* p) {
            if (type == dtVOLUME) {
                Import.AnnounceRemoval(static_cast<const TDevBroadcastVolume*>(p)->MountPoint);
            }
        };
        TDeviceWatchOptions options;
        options.Rules.MediaRoots = {MediaRoot.string()};
        Watch = std::make_unique<TDeviceWatch>(
            Loop, [this](const TDeviceMessage& message) { Component.WndProc(message); },
            [this](const std::string& line) {
                std::lock_guard lock(LogsLock);
                Logs.push_back(line);
            },
            options);
    }
    void TearDown() override {
        Watch.reset();
        fs::remove_all(Folder);
    }
    bool WaitFor(const std::function<bool()>& done) { return Loop.RunUntil(done, 10s); }
    std::size_t Count(download::TDarbSourceEventType type, const std::string& origin) const {
        return static_cast<std::size_t>(
            std::count_if(Announced.begin(), Announced.end(), [&](const TAnnouncement& a) {
                return a.Type == type && a.Origin == origin;
            }));
    }
};

TEST_F(DownloadKeys, AKeyMountedIsAnnouncedFileByFileAndItsRemovalToo) {
    const std::map<std::string, std::string> files = {
        {"Tachkey/vu/V1.DDD", std::string(1500, '\x11')},
        {"Tachkey/vu/V1.DDD.ok", ""},
        {"Tachkey/card/C1.DDD", std::string(2048, '\x22')},
        {"Download/other.DDD", "not scanned: the key layout wins"}};
    TFatKey key(Folder / "key.img", files);
    const fs::path mountPoint = MediaRoot / "KEY";
    std::string failure;
    ASSERT_TRUE(key.Mount(mountPoint, failure)) << failure;
    ::testing::Test::RecordProperty("filesystem", key.MountedWith());
    std::cerr << "download key mounted with " << key.MountedWith() << std::endl;
    ASSERT_TRUE(WaitFor([&] { return Count(download::dsetDataAvailable, mountPoint) == 2; }));
    ASSERT_FALSE(Announced.empty());
    EXPECT_EQ(Announced.front().Type, download::dsetConnecting);
    for (const TAnnouncement& a : Announced) {
        if (a.Type != download::dsetDataAvailable) {
            continue;
        }
        // The name as the key shows it (FAT may fold its case), the size as listed, and the
        // content read back from the key whole.
        const std::string relative = fs::path(a.Path).lexically_relative(mountPoint).string();
        const auto original = std::find_if(files.begin(), files.end(), [&](const auto& file) {
            return std::equal(file.first.begin(), file.first.end(), relative.begin(),
                              relative.end(), [](char x, char y) {
                                  return std::tolower(static_cast<unsigned char>(x)) ==
                                         std::tolower(static_cast<unsigned char>(y));
                              });
        });
        ASSERT_NE(original, files.end()) << relative;
        EXPECT_EQ(a.Size, static_cast<std::int32_t>(original->second.size()));
        std::vector<std::uint8_t> data;
        EXPECT_EQ(service::TTalCard::ReadFileData(a.Path, a.Size, data),
                  service::TTalCard::TFileRead::frRead);
        EXPECT_EQ(std::string(data.begin(), data.end()), original->second) << relative;
    }
    key.Unmount();
    ASSERT_TRUE(WaitFor([&] { return Count(download::dsetDisconnected, mountPoint) == 1; }));
    // A fetch after the key was pulled out fails quietly.
    std::vector<std::uint8_t> data;
    EXPECT_NE(service::TTalCard::ReadFileData(Announced[1].Path, 1000, data),
              service::TTalCard::TFileRead::frRead);
    EXPECT_TRUE(data.empty());
}

// The kernel's own device messages (udev's when its daemon runs): a burst of them, as one
// plug-in gives, is one "devices changed".
TEST_F(DownloadKeys, ABurstOfDeviceMessagesIsOneDevicesChanged) {
    const char* uevent = "/sys/class/block/loop0/uevent";
    if (!Watch->UdevMonitoring() || ::access(uevent, W_OK) != 0) {
        GTEST_SKIP() << "no udev monitor, or no block device to make the kernel announce";
    }
    int changes = 0;
    Component.OnDevNodesChanged = [&](TDeviceChange&, TDeviceType type, const TDevBroadcastHdr* p) {
        EXPECT_EQ(type, dtOEM);
        EXPECT_EQ(p, nullptr);
        ++changes;
    };
    for (int i = 0; i < 3; ++i) {
        std::ofstream(uevent) << "change";
    }
    ASSERT_TRUE(WaitFor([&] { return changes > 0; }))
        << "the kernel's messages reach the component";
    Loop.RunUntil([] { return false; }, 700ms);
    EXPECT_EQ(changes, 1);
}

TEST_F(DownloadKeys, TwoKeysMountedTogetherAreBothAnnouncedAndOnlyInsideTheMediaRoot) {
    TFatKey first(Folder / "first.img", {{"Download/a.DDD", "first"}});
    TFatKey second(Folder / "second.img", {{"Download/b.V1B", "second"}});
    TFatKey outside(Folder / "outside.img", {{"Download/c.DDD", "outside"}});
    std::string failure;
    // Mounted before the loop runs again: the watch sees them in one change or in several.
    ASSERT_TRUE(first.Mount(MediaRoot / "first", failure)) << failure;
    ASSERT_TRUE(second.Mount(MediaRoot / "second", failure)) << failure;
    ASSERT_TRUE(outside.Mount(Folder / "elsewhere", failure)) << failure;
    ASSERT_TRUE(WaitFor([&] {
        return Count(download::dsetDataAvailable, (MediaRoot / "first").string()) == 1 &&
               Count(download::dsetDataAvailable, (MediaRoot / "second").string()) == 1;
    }));
    Loop.RunUntil([] { return false; }, 300ms); // time for a wrong announcement to come
    EXPECT_EQ(Count(download::dsetConnecting, (Folder / "elsewhere").string()), 0u)
        << "a FUSE mount outside the media roots is not a key";
    first.Unmount();
    second.Unmount();
    outside.Unmount();
    ASSERT_TRUE(WaitFor([&] {
        return Count(download::dsetDisconnected, (MediaRoot / "first").string()) == 1 &&
               Count(download::dsetDisconnected, (MediaRoot / "second").string()) == 1;
    }));
    EXPECT_EQ(Count(download::dsetDisconnected, (Folder / "elsewhere").string()), 0u);
}

} // namespace
} // namespace tal::host
