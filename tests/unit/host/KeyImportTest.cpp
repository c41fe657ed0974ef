#include "host/KeyImport.h"
#include "host/KeyScanWorker.h"
#include "service/TalCardService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tal::host {
namespace {

namespace fs = std::filesystem;
using download::TDarbSourceEventType;

struct KeyImport : ::testing::Test {
    fs::path Key = fs::path(::testing::TempDir()) / ("key-" + std::to_string(::getpid()));
    std::vector<std::string> Announced; // "<event> <path relative to the key> <size>"
    std::vector<std::string> Logs;
    std::map<std::string, core::TFileIdentity> Listed; // by full path
    TDownloadKeyImport::TAnnounce Announce =
        [this](TDarbSourceEventType type, const std::string& origin, const std::string& load,
               std::int32_t size, const core::TFileIdentity& listed) {
            EXPECT_EQ(origin, Key.string());
            if (!load.empty()) {
                Listed[load] = listed;
            }
            const std::string relative =
                load.empty() ? "-" : fs::path(load).lexically_relative(Key).generic_string();
            Announced.push_back(std::to_string(type) + " " + relative + " " + std::to_string(size));
        };
    TDownloadKeyImport::TLogLine LogLine = [this](const std::string& line) {
        Logs.push_back(line);
    };
    TDownloadKeyImport Import{Announce, LogLine};

    void SetUp() override {
        fs::remove_all(Key);
        fs::create_directories(Key);
    }
    void TearDown() override { fs::remove_all(Key); }
    void File(const fs::path& relative, std::size_t size = 3) {
        fs::create_directories((Key / relative).parent_path());
        std::ofstream(Key / relative) << std::string(size, 'x');
    }
    // Announcements but the first (dsetConnecting), sorted: the listing order is the file
    // system's.
    std::vector<std::string> Files() const {
        std::vector<std::string> files(Announced.begin() + (Announced.empty() ? 0 : 1),
                                       Announced.end());
        std::sort(files.begin(), files.end());
        return files;
    }
};

TEST_F(KeyImport, TheKeyLayoutWinsAndItsFoldersAreListedVuFirst) {
    File("TACHKEY/VU/V1.DDD", 10);
    File("TACHKEY/VU/A.DDD.ok");
    File("TACHKEY/VU/B.OK");
    File("TACHKEY/card/C1.ddd", 7);
    File("Download/ignored.DDD");
    fs::create_directories(Key / "TACHKEY/VU/sub");
    Import.ScanVolume(Key.string());
    ASSERT_FALSE(Announced.empty());
    EXPECT_EQ(Announced.front(), "0 - 0");
    EXPECT_EQ(Files(), (std::vector<std::string>{"4 TACHKEY/VU/V1.DDD 10", "4 TACHKEY/VU/sub 0",
                                                 "4 TACHKEY/card/C1.ddd 7"}));
    // vu before card, whatever the listing order inside each.
    const auto card = std::find(Announced.begin(), Announced.end(), "4 TACHKEY/card/C1.ddd 7");
    EXPECT_EQ(card, Announced.end() - 1);
    for (const char* name : {"Fichier : .", "Fichier : ..", "Fichier : A.DDD.ok", "Fichier : B.OK",
                             "Fichier : V1.DDD", "Fichier : C1.ddd"}) {
        EXPECT_NE(std::find(Logs.begin(), Logs.end(), name), Logs.end()) << name;
    }
    EXPECT_NE(std::find(Logs.begin(), Logs.end(),
                        "Ajout : " + (Key / "TACHKEY/VU/V1.DDD").make_preferred().string()),
              Logs.end());
}

TEST_F(KeyImport, ThePlainFolderTakesOnlyTachographExtensions) {
    File("download/a.ddd", 4);
    File("download/b.txt");
    File("download/c.V1B", 5);
    File("download/D.esm", 6);
    File("download/e.tgd", 1);
    File("download/f.C1B", 2);
    File("download/noextension");
    Import.ScanVolume(Key.string());
    EXPECT_EQ(Files(), (std::vector<std::string>{"4 download/D.esm 6", "4 download/a.ddd 4",
                                                 "4 download/c.V1B 5", "4 download/e.tgd 1",
                                                 "4 download/f.C1B 2"}));
    EXPECT_NE(std::find(Logs.begin(), Logs.end(), "Fichier : b.txt"), Logs.end());
}

TEST_F(KeyImport, AVolumeWithoutALayoutAnnouncesNothingAndARemovalIsAlwaysAnnounced) {
    File("Other/x.DDD");
    Import.ScanVolume(Key.string());
    EXPECT_TRUE(Announced.empty());
    EXPECT_TRUE(Logs.empty());
    Import.AnnounceRemoval(Key.string());
    EXPECT_EQ(Announced, (std::vector<std::string>{"6 - 0"}));
}

TEST_F(KeyImport, LinksDevicesAndFifosAreAnnouncedEmptyAndNeverRead) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links and FIFOs are POSIX's (on Windows making a link needs a right "
                    "users seldom have, and a key's FAT or exFAT holds none)";
#else
    File("Tachkey/vu/real.DDD", 9);
    fs::create_symlink("/etc/passwd", Key / "Tachkey/vu/outside.DDD");
    ASSERT_EQ(::mkfifo((Key / "Tachkey/vu/pipe.DDD").c_str(), 0600), 0);
    // A linked folder is not entered: its files would be outside the key.
    fs::create_directories(Key / "elsewhere/card");
    File("elsewhere/card/secret.DDD");
    fs::create_directory_symlink(Key / "elsewhere/card", Key / "Tachkey/card");
    Import.ScanVolume(Key.string());
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"4 Tachkey/vu/outside.DDD 0", "4 Tachkey/vu/pipe.DDD 0",
                                        "4 Tachkey/vu/real.DDD 9"}));
    using service::TTalCard;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Tachkey/vu/real.DDD").string(), 1000, data),
              TTalCard::TFileRead::frRead);
    EXPECT_EQ(data.size(), 9u);
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Tachkey/vu/outside.DDD").string(), 1000, data),
              TTalCard::TFileRead::frNotAPlainFile);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Tachkey/vu/pipe.DDD").string(), 1000, data),
              TTalCard::TFileRead::frNotAPlainFile)
        << "a FIFO is refused without waiting for a writer";
    EXPECT_EQ(TTalCard::ReadFileData(Key.string(), 1000, data),
              TTalCard::TFileRead::frNotAPlainFile);
    EXPECT_EQ(TTalCard::ReadFileData((Key / "missing").string(), 1000, data),
              TTalCard::TFileRead::frUnreadable);
#endif
}

// A folder of the key replaced by a link after the listing: the file is opened beneath the key,
// folder by folder, none of them followed through a link.
TEST_F(KeyImport, AFolderSwappedForALinkAfterTheListingIsNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links and FIFOs are POSIX's (on Windows making a link needs a right "
                    "users seldom have, and a key's FAT or exFAT holds none)";
#else
    using service::TTalCard;
    File("Tachkey/card/C1.DDD", 7);
    fs::create_directories(Key / "elsewhere");
    File("elsewhere/C1.DDD", 50); // stands for a file outside the key
    Import.ScanVolume(Key.string());
    ASSERT_EQ(Files(), (std::vector<std::string>{"4 Tachkey/card/C1.DDD 7"}));
    fs::rename(Key / "Tachkey/card", Key / "Tachkey/card.old");
    fs::create_directory_symlink(Key / "elsewhere", Key / "Tachkey/card");
    std::vector<std::uint8_t> data;
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Tachkey/card/C1.DDD").string(), 7, data, Key.string()),
              TTalCard::TFileRead::frNotAPlainFile);
    EXPECT_TRUE(data.empty());
    // Put back, it reads; and a path that does not lie beneath the key is not read at all.
    fs::remove(Key / "Tachkey/card");
    fs::rename(Key / "Tachkey/card.old", Key / "Tachkey/card");
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Tachkey/card/C1.DDD").string(), 7, data, Key.string()),
              TTalCard::TFileRead::frRead);
    EXPECT_EQ(data.size(), 7u);
    EXPECT_EQ(
        TTalCard::ReadFileData((Key / "Tachkey/card/../../x").string(), 7, data, Key.string()),
        TTalCard::TFileRead::frNotAPlainFile);
#endif
}

// A folder or a file of the key renamed over the listed one after the listing (no link involved,
// so the folder-by-folder open alone would take it): the file opened is not the listed one.
TEST_F(KeyImport, WhatWasRenamedOverTheListedFileIsNotRead) {
    using service::TTalCard;
    File("Tachkey/card/C1.DDD", 7);
    File("Tachkey/other/C1.DDD", 50); // a folder of the key the listing did not offer
    File("Tachkey/card/C2.DDD", 60);
    Import.ScanVolume(Key.string());
    const std::string path = (Key / "Tachkey/card/C1.DDD").make_preferred().string();
    ASSERT_EQ(Listed.count(path), 1u);
    const core::TFileIdentity listed = Listed[path];
    std::vector<std::uint8_t> data;
    const auto read = [&] { return TTalCard::ReadFileData(path, 100, data, Key.string(), listed); };

    const struct {
        const char* Name;
        std::function<void()> Swap;
        std::function<void()> Undo;
    } cases[] = {
        {"a folder renamed over the listed one",
         [&] {
             fs::rename(Key / "Tachkey/card", Key / "Tachkey/card.old");
             fs::rename(Key / "Tachkey/other", Key / "Tachkey/card");
         },
         [&] {
             fs::rename(Key / "Tachkey/card", Key / "Tachkey/other");
             fs::rename(Key / "Tachkey/card.old", Key / "Tachkey/card");
         }},
        {"another file renamed over the listed one",
         [&] {
             fs::rename(Key / "Tachkey/card/C1.DDD", Key / "Tachkey/C1.old");
             fs::rename(Key / "Tachkey/card/C2.DDD", Key / "Tachkey/card/C1.DDD");
         },
         [&] {
             fs::rename(Key / "Tachkey/card/C1.DDD", Key / "Tachkey/card/C2.DDD");
             fs::rename(Key / "Tachkey/C1.old", Key / "Tachkey/card/C1.DDD");
         }},
    };
    for (const auto& c : cases) {
        c.Swap();
        EXPECT_EQ(read(), TTalCard::TFileRead::frNotTheListedFile) << c.Name;
        EXPECT_TRUE(data.empty()) << c.Name;
        c.Undo();
        EXPECT_EQ(read(), TTalCard::TFileRead::frRead) << c.Name << ", put back";
        EXPECT_EQ(data.size(), 7u) << c.Name << ", put back";
    }
}

// The scans run on a thread of their own, in the order asked: a removal comes after the files of
// its key, also when it stops a scan of that key under way (or drops one not started yet).
TEST_F(KeyImport, TheWorkerKeepsTheOrderAndARemovalEndsItsKeysScan) {
    for (int i = 0; i < 50; ++i) {
        File("Download/f" + std::to_string(i) + ".DDD", 1);
    }
    auto waitIdle = [](TKeyScanWorker& worker) {
        while (!worker.Idle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    TKeyScanWorker worker(Announce, LogLine);
    worker.Scan(Key.string());
    waitIdle(worker);
    worker.Removed(Key.string());
    waitIdle(worker);
    ASSERT_EQ(Announced.size(), 52u);
    EXPECT_EQ(Announced.front(), "0 - 0");
    EXPECT_EQ(Announced.back(), "6 - 0");

    // The key comes back and goes at once: however far its scan got, the removal is last.
    Announced.clear();
    worker.Scan(Key.string());
    worker.Removed(Key.string());
    waitIdle(worker);
    ASSERT_FALSE(Announced.empty());
    EXPECT_EQ(Announced.back(), "6 - 0");
    EXPECT_LE(Announced.size(), 52u);
}

// Idle means every announcement has been handed over: a caller that waits for it and then runs
// what was posted must find a removal's announcement there too, however late the worker thread
// gets to hand it over.
TEST_F(KeyImport, TheWorkerIsNotIdleWhileAnAnnouncementIsBeingHandedOver) {
    std::mutex lock;
    std::condition_variable changed;
    bool announcing = false;
    bool release = false;
    TKeyScanWorker worker(
        [&](TDarbSourceEventType, const std::string&, const std::string&, std::int32_t,
            const core::TFileIdentity&) {
            std::unique_lock held(lock);
            announcing = true;
            changed.notify_all();
            changed.wait(held, [&] { return release; });
        },
        [](const std::string&) {});
    worker.Removed(Key.string());
    {
        std::unique_lock held(lock);
        changed.wait(held, [&] { return announcing; });
    }
    EXPECT_FALSE(worker.Idle()) << "the removal is still being announced";
    {
        std::lock_guard held(lock);
        release = true;
    }
    changed.notify_all();
    while (!worker.Idle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A key whose file system stopped answering blocks its scan in the kernel: the worker goes
// without waiting for it (the program quits), and what the scan finds once the key answers again
// is neither announced nor logged to an owner that has gone.
TEST_F(KeyImport, TheWorkerGoesWithoutWaitingForAScanBlockedOnItsKey) {
    File("Download/A.DDD", 4);
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    auto scanning = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto worker = std::make_unique<TKeyScanWorker>(
        Announce, LogLine,
        [opened, scanning, ended](TDownloadKeyImport& import, const std::string& mountPoint,
                                  const TDownloadKeyImport::TCancelled&) {
            scanning->set_value();
            opened.wait(); // a read that does not return
            import.ScanVolume(mountPoint);
            *ended = true;
        });
    worker->Scan(Key.string());
    scanning->get_future().wait();
    auto going = std::async(std::launch::async, [&worker] { worker.reset(); });
    const bool gone = going.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    gate->set_value(); // the key answers again, after the worker went
    going.wait();
    EXPECT_TRUE(gone) << "the worker waited for a scan blocked on its key";
    for (int i = 0; i < 500 && !*ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(*ended);
    EXPECT_TRUE(Announced.empty()) << Announced.front();
    EXPECT_TRUE(Logs.empty());
}

// Tachograph files are far below the cap: a larger file is not offered (its size would not even
// fit the page's field past 2 GiB) but named in the log; one read is never more than offered.
TEST_F(KeyImport, FilesOverTheCapAreNotOfferedAndReadsStopAtTheSizeOffered) {
    using service::TTalCard;
    const auto sparse = [&](const char* name, std::uintmax_t size) {
        File(std::string("Download/") + name, 1);
        fs::resize_file(Key / "Download" / name, size);
    };
    const auto cap = static_cast<std::uintmax_t>(TTalCard::MaxKeyFileBytes);
    EXPECT_EQ(cap, 16u << 20);
    sparse("AT_CAP.DDD", cap);
    sparse("OVER.DDD", cap + 1);
    sparse("WRAPS.DDD", (std::uintmax_t{4} << 30) + 100);
    Import.ScanVolume(Key.string());
    EXPECT_EQ(Files(), (std::vector<std::string>{"4 Download/AT_CAP.DDD " + std::to_string(cap)}));
    for (const char* name : {"OVER.DDD", "WRAPS.DDD"}) {
        EXPECT_NE(std::find_if(Logs.begin(), Logs.end(),
                               [&](const std::string& line) {
                                   return line.rfind("Fichier ignoré, trop grand : ", 0) == 0 &&
                                          line.find(name) != std::string::npos;
                               }),
                  Logs.end())
            << name;
    }
    // A file that grew since it was offered is read as far as the size offered.
    File("Download/GROWS.DDD", 20);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Download/GROWS.DDD").string(), 10, data),
              TTalCard::TFileRead::frRead);
    EXPECT_EQ(data.size(), 10u);
    EXPECT_EQ(TTalCard::ReadFileData((Key / "Download/OVER.DDD").string(),
                                     static_cast<std::int32_t>(TTalCard::MaxKeyFileBytes), data),
              TTalCard::TFileRead::frTooLarge);
    EXPECT_TRUE(data.empty());
}

} // namespace
} // namespace tal::host
