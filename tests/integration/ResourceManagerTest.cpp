// The resource manager, its readers and its watch against pcscd with the virtual readers and the
// card emulator.
#include "pcsc/ResourceManager.h"
#include "card/CardWatch2.h"
#include "core/ManualEventLoop.h"
#include "pcsc/ESCardError.h"
#include "pcsc/ReaderGroup.h"
#include "pcsc/SCardContext.h"
#include "pcsc/scardman.h"
#include "support/EmulatedCard.h"
#include "support/PcscTestSuite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tal::pcsc {
namespace {

using testing::TEmulatedCard;
using testing::VirtualReaderNames;

const char* const DriverAtr = "3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5D";

tachosim::TCardContent DriverCard(const tachosim::TCardSigner& signer) {
    return tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                                  signer);
}

std::vector<std::string> ChangedNames(TResourceManager& manager) {
    std::vector<std::string> names;
    for (int i = 0; i < manager.GetChangedReaderCount(); ++i) {
        std::string name;
        manager.GetChangedReaderName(i, name);
        names.push_back(name);
    }
    return names;
}

class ResourceManager : public testing::TPcscTestSuite {};

TEST_F(ResourceManager, ConnectsAndListsTheVirtualReaders) {
    TResourceManager manager;
    int connected = 0;
    manager.OnConnected = [&](TResourceManager&) { ++connected; };
    manager.SetScope(dsSystem);
    ASSERT_TRUE(manager.Connected());
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(manager.ServiceAvailable());
    ASSERT_EQ(manager.GetReaderCount(), 2);
    std::string name;
    manager.GetReaderName(1, name);
    EXPECT_EQ(name, VirtualReaderNames[1]);
    EXPECT_FALSE(manager.ReaderListChanged());
    EXPECT_TRUE(manager.IsReaderKnown("virtual pcd 00 00"));
    // pcsc-lite lists its one group; the list always holds the empty name as well.
    EXPECT_GE(manager.GroupList().GetGroupCount(), 2);
    EXPECT_TRUE(manager.GroupExists(""));
    EXPECT_TRUE(manager.GroupExists("SCard$DefaultReaders"));
    EXPECT_EQ(manager.GroupList().GetGroup("SCard$DefaultReaders").GetReaderCount(), 2);
    EXPECT_EQ(&manager.GroupList().GetGroup("scard$defaultreaders"),
              &manager.GroupList().GetGroup("SCard$DefaultReaders"));
    EXPECT_THROW(manager.IntroduceReader("R", "/dev/null"), ESCardError);
    EXPECT_THROW(manager.GroupList().IntroduceGroup("G"), ESCardError);
    EXPECT_FALSE(manager.LocateCard(VirtualReaderNames[0], "Tachograph\0"));

    // Assigning the scope again releases and re-establishes the context.
    std::vector<int> kinds;
    int disconnected = 0;
    manager.RegisterClient(&kinds, [&](TResourceManager&, const TResourceManagerNotification& n) {
        kinds.push_back(n.Kind);
    });
    manager.OnDisconnected = [&](TResourceManager&) { ++disconnected; };
    manager.SelectAllReaders();
    manager.SetScope(dsSystem);
    EXPECT_EQ(kinds, std::vector<int>{0});
    EXPECT_EQ(disconnected, 1);
    EXPECT_EQ(connected, 2);
    EXPECT_EQ(manager.GetSelectedReaderCount(), 0);
    manager.UnregisterClient(&kinds);
}

TEST_F(ResourceManager, PassesReportInsertionRemovalAndNothingWhenQuiet) {
    TResourceManager manager;
    manager.SetScope(dsSystem);
    manager.SelectAllReaders();
    ASSERT_EQ(manager.GetSelectedReaderCount(), 2);
    // A freshly selected reader reports its current state.
    EXPECT_TRUE(manager.CheckSelectedReaders());
    EXPECT_EQ(ChangedNames(manager),
              (std::vector<std::string>{VirtualReaderNames[0], VirtualReaderNames[1]}));
    EXPECT_TRUE(manager.GetChangedReaderState(0).NewStates().Contains(rsEmpty));
    EXPECT_FALSE(manager.CheckSelectedReaders());
    EXPECT_TRUE(ChangedNames(manager).empty());

    {
        TEmulatedCard card(DriverCard);
        EXPECT_TRUE(manager.CheckSelectedReaders());
        ASSERT_EQ(ChangedNames(manager), std::vector<std::string>{VirtualReaderNames[0]});
        const TSelectedReaderState& state = manager.GetChangedReaderState(0);
        EXPECT_TRUE(state.NewStates().Contains(rsCardPresent));
        EXPECT_TRUE(state.States().Contains(rsCardPresent));
        EXPECT_EQ(state.Atr().Hex(), DriverAtr);
        EXPECT_EQ(manager.GetReader(VirtualReaderNames[0]).Atr().Hex(), DriverAtr);
        EXPECT_TRUE(manager.GetReader(VirtualReaderNames[0]).CardPresent());

        // Nothing changed: no changed reader, every NewStates empty.
        EXPECT_FALSE(manager.CheckSelectedReaders());
        EXPECT_TRUE(ChangedNames(manager).empty());
        for (int i = 0; i < manager.GetSelectedReaderCount(); ++i) {
            EXPECT_TRUE(manager.GetSelectedReaderState(i).NewStates().Empty()) << i;
        }
    }
    EXPECT_TRUE(manager.CheckSelectedReaders());
    ASSERT_EQ(ChangedNames(manager), std::vector<std::string>{VirtualReaderNames[0]});
    EXPECT_TRUE(manager.GetChangedReaderState(0).NewStates().Contains(rsEmpty));
    EXPECT_FALSE(manager.GetReader(VirtualReaderNames[0]).CardPresent());
    manager.DeselectAllReaders();
    EXPECT_EQ(manager.GetChangedReaderCount(), 0);
}

TEST_F(ResourceManager, ChangesOutsideTheMaskAreReportedButChangeNoReader) {
    TResourceManager manager;
    manager.SetScope(dsSystem);
    manager.SetChangeMask({rsEmpty});
    manager.SelectAllReaders();
    manager.CheckSelectedReaders();
    int stateChanges = 0;
    manager.SetOnSelectedStateChange([&](TResourceManager&) { ++stateChanges; });
    TEmulatedCard card(DriverCard);
    EXPECT_TRUE(manager.CheckSelectedReaders()) << "the insertion is a change";
    EXPECT_TRUE(manager.GetSelectedReaderState(0).NewStates().Contains(rsCardPresent));
    EXPECT_TRUE(ChangedNames(manager).empty());
    EXPECT_EQ(stateChanges, 0);
    card.Remove();
    EXPECT_TRUE(manager.CheckSelectedReaders());
    EXPECT_EQ(ChangedNames(manager), std::vector<std::string>{VirtualReaderNames[0]});
    EXPECT_EQ(stateChanges, 1);
}

TEST_F(ResourceManager, ReaderNamesDifferingInCaseAreOneReader) {
    TResourceManager manager;
    manager.SetScope(dsSystem);
    EXPECT_EQ(&manager.GetReader("virtual pcd 00 00"), &manager.GetReader(VirtualReaderNames[0]));
    manager.SetReaderSelected(VirtualReaderNames[0], true);
    manager.SetReaderSelected("VIRTUAL PCD 00 00", true);
    manager.SelectReaders({"Virtual pcd 00 00"});
    EXPECT_EQ(manager.GetSelectedReaderCount(), 1);
    EXPECT_TRUE(manager.IsReaderSelected("virtual PCD 00 00"));
    try {
        manager.GetReader("No Such Reader");
        ADD_FAILURE() << "no exception";
    } catch (const ESCardError& e) {
        EXPECT_EQ(e.ErrorCode, SCARD_E_UNKNOWN_READER);
    }
}

TEST_F(ResourceManager, SelectionOperations) {
    TResourceManager manager;
    manager.SetScope(dsSystem);
    manager.SelectAvailableReaders();
    EXPECT_EQ(manager.GetSelectedReaderCount(), 2) << "empty readers are usable";
    manager.SaveSelection();
    manager.DeselectReadersExcept({VirtualReaderNames[1]});
    EXPECT_EQ(manager.GetSelectedReaderCount(), 1);
    manager.EndSelection(false);
    EXPECT_EQ(manager.GetSelectedReaderCount(), 2) << "the saved selection comes back";
    manager.DeselectGroup("SCard$DefaultReaders");
    EXPECT_EQ(manager.GetSelectedReaderCount(), 0);
    manager.SelectGroup("SCard$DefaultReaders");
    EXPECT_EQ(manager.GetSelectedReaderCount(), 2);
    manager.SetReaderSelected("Not A Reader", true);
    manager.DeselectReadersExcept({});
    std::vector<std::pair<std::string, TSelectedReaderState*>> selected;
    manager.GetSelectedReaders(&selected);
    ASSERT_EQ(selected.size(), 1u) << "a selected name that is no known reader stays";
    EXPECT_EQ(selected[0].first, "Not A Reader");
    manager.GetSelectedReaders(nullptr);
    std::string cardName = "unchanged";
    manager.FindCardName(VirtualReaderNames[0], {}, cardName);
    EXPECT_EQ(cardName, "");
}

// The timer alone, as with a service that cannot report changes.
TEST_F(ResourceManager, WatchTimerFiresOncePerPassWithChanges) {
    core::TManualEventLoop loop;
    TResourceManager manager(&loop);
    manager.SetScope(dsSystem);
    manager.SetServiceWakeups(false);
    int stateChanges = 0;
    manager.SetOnSelectedStateChange([&](TResourceManager&) { ++stateChanges; });
    manager.SelectAllReaders();
    loop.Advance(999);
    EXPECT_EQ(stateChanges, 0);
    loop.Advance(1);
    EXPECT_EQ(stateChanges, 1) << "both readers reported in one pass";
    loop.Advance(3000);
    EXPECT_EQ(stateChanges, 1);
    TEmulatedCard card(DriverCard);
    loop.Advance(1000);
    EXPECT_EQ(stateChanges, 2);
    for (int i = 0; i < manager.GetSelectedReaderCount(); ++i) {
        EXPECT_TRUE(manager.GetSelectedReaderState(i).NewStates().Empty())
            << "the tick's second pass found nothing new";
    }
}

// A manager on a loop whose clock stands still, so that no tick ever comes, watching every
// reader after a first pass by hand; it keeps the first reader's state at each pass that changed
// it ("card" or "empty").
struct TFirstReaderReports {
    core::TManualEventLoop Loop;
    TResourceManager Manager{&Loop};
    std::vector<std::string> Reports;

    TFirstReaderReports() {
        Manager.SetScope(dsSystem);
        Manager.SetOnSelectedStateChange([this](TResourceManager& changed) {
            for (int i = 0; i < changed.GetChangedReaderCount(); ++i) {
                std::string name;
                changed.GetChangedReaderName(i, name);
                if (name == VirtualReaderNames[0]) {
                    Reports.push_back(
                        changed.GetChangedReaderState(i).States().Contains(rsCardPresent)
                            ? "card"
                            : "empty");
                }
            }
        });
        Manager.SelectAllReaders();
        EXPECT_TRUE(Manager.CheckSelectedReaders()) << "the first pass, by hand";
        Reports.clear();
    }

    // Runs the loop until `count` reports came, for five seconds at most.
    bool Reach(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Reports.size() < count && std::chrono::steady_clock::now() < deadline) {
            Loop.WaitAndRunPending(20);
        }
        return Reports.size() >= count;
    }
};

// The service's own report wakes the watch: insertion and removal are reported without a tick; a
// card pulled out and another put in before the loop gets to run is still a change, with a card
// present.
TEST_F(ResourceManager, ChangesAreReportedWithoutWaitingForTheTick) {
    TFirstReaderReports watch;
    {
        TEmulatedCard card(DriverCard);
        ASSERT_TRUE(watch.Reach(1)) << "insertion";
        EXPECT_EQ(watch.Reports.back(), "card");
    }
    ASSERT_TRUE(watch.Reach(2)) << "removal";
    EXPECT_EQ(watch.Reports.back(), "empty");
    TEmulatedCard first(DriverCard);
    ASSERT_TRUE(watch.Reach(3));
    first.Remove();
    const TEmulatedCard second(DriverCard); // before the loop runs again
    ASSERT_TRUE(watch.Reach(4)) << "the swap";
    EXPECT_EQ(watch.Reports.back(), "card");
    watch.Loop.WaitAndRunPending(200);
    EXPECT_EQ(watch.Reports.size(), 4u) << "one report per change";
}

// Another thread of the process asking the service for reader states on its own context, as the
// reading thread does while it waits for a card's removal: every insertion and removal is still
// reported without a tick.
TEST_F(ResourceManager, ChangesAreReportedWhileAnotherThreadPollsTheService) {
    TFirstReaderReports watch;
    std::jthread neighbour([](const std::stop_token& stop) {
        const TSCardContext context = TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        SCARD_READERSTATE state{};
        state.szReader = VirtualReaderNames[1];
        while (!stop.stop_requested()) {
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            SCardLib().SCardGetStatusChange(context.Handle(), 0, &state, 1);
        }
    });
    for (std::size_t round = 0; round < 10; ++round) {
        {
            TEmulatedCard card(DriverCard);
            ASSERT_TRUE(watch.Reach(2 * round + 1)) << "insertion " << round;
        }
        ASSERT_TRUE(watch.Reach(2 * round + 2)) << "removal " << round;
    }
}

// A reader selected while the watch already waits on the service, with a card in it already:
// no change of the service will ever report that card, and the clock stands still.
TEST_F(ResourceManager, AReaderSelectedWhileTheWatchWaitsIsPassedOnce) {
    const TEmulatedCard card(DriverCard);
    core::TManualEventLoop loop;
    TResourceManager manager(&loop);
    manager.SetScope(dsSystem);
    int withCard = 0;
    manager.SetOnSelectedStateChange([&](TResourceManager& changed) {
        for (int i = 0; i < changed.GetChangedReaderCount(); ++i) {
            withCard += changed.GetChangedReaderState(i).States().Contains(rsCardPresent) ? 1 : 0;
        }
    });
    loop.WaitAndRunPending(300); // the waker's first pass, over an empty selection
    manager.SetReaderSelected(VirtualReaderNames[0], true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (withCard == 0 && std::chrono::steady_clock::now() < deadline) {
        loop.WaitAndRunPending(20);
    }
    EXPECT_EQ(withCard, 1);
}

TEST_F(ResourceManager, StoppedServiceDropsTheContextAndANewScopeReconnects) {
    if (!Pcscd->Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    core::TManualEventLoop loop;
    card::TCardWatch2 manager(&loop);
    manager.SetScope(dsSystem);
    manager.SetWatchSelectedReaders(true);
    manager.SelectAllReaders();
    loop.Advance(1000);
    std::vector<int> kinds;
    int disconnected = 0;
    manager.RegisterClient(&kinds, [&](TResourceManager&, const TResourceManagerNotification& n) {
        kinds.push_back(n.Kind);
    });
    manager.OnDisconnected = [&](TResourceManager&) { ++disconnected; };

    // The service's going away ends the waker's wait, whose last wake makes the pass that
    // finds the context gone: no tick is needed.
    Pcscd->Stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kinds.empty() && std::chrono::steady_clock::now() < deadline) {
        loop.WaitAndRunPending(20);
    }
    EXPECT_EQ(kinds, std::vector<int>{1});
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(manager.Connected());
    loop.Advance(3000);
    EXPECT_EQ(kinds.size(), 1u) << "later passes do nothing";

    Pcscd->Start();
    manager.SetScope(dsSystem);
    ASSERT_TRUE(manager.Connected());
    manager.SelectAllReaders();
    EXPECT_TRUE(manager.CheckSelectedReaders());
    EXPECT_EQ(manager.GetChangedReaderCount(), 2);
    manager.UnregisterClient(&kinds);
}

} // namespace
} // namespace tal::pcsc
