/*
 * Tests the translation between PC/SC numbers and the layer's own enumerations and state sets,
 * then the sorted name list, then the resource manager without a service connection. The manager
 * tests need no reader: they check which callbacks and client notifications arrive, and that names
 * can be selected before a context exists. Where a watch timer is involved, a manually advanced
 * event loop drives it, so no real time passes.
 */
#include "pcsc/ReaderState.h"
#include "pcsc/ESCardError.h"
#include "pcsc/ResourceManager.h"
#include "pcsc/SortedList.h"

#include "core/ManualEventLoop.h"

#include "pcsc/PcscApi.h"

#include <gtest/gtest.h>

namespace tal::pcsc {
namespace {

TEST(ReaderState, StatesFromFlagsMapsOnlyTheStateBits) {
    struct Case {
        DWORD flags;
        TReaderState expected;
    };
    // The CHANGED bit and the upper 16 bits leave no trace in the set. PRESENT decides which group
    // of bits is read: in use, exclusive, mute and unpowered count only with it, empty and
    // unavailable only without it.
    const Case cases[] = {
        {0, {}},
        {SCARD_STATE_EMPTY, {rsEmpty}},
        {SCARD_STATE_EMPTY | SCARD_STATE_CHANGED | 0x00050000, {rsEmpty}},
        {SCARD_STATE_PRESENT, {rsCardPresent}},
        {SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED, {rsCardPresent, rsShared}},
        {SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_MUTE | SCARD_STATE_UNPOWERED,
         {rsCardPresent, rsExclusive, rsMute, rsUnpowered}},
        // With a card present, the bits of an absent or unusable reader are not mapped.
        {SCARD_STATE_PRESENT | SCARD_STATE_EMPTY | SCARD_STATE_UNAVAILABLE, {rsCardPresent}},
        {SCARD_STATE_IGNORE | SCARD_STATE_UNKNOWN, {rsIgnore, rsReaderUnknown}},
        {SCARD_STATE_UNAVAILABLE, {rsUnavailable}},
        // PRESENT-only bits without PRESENT, and the ATR-match bit, are not states.
        {SCARD_STATE_INUSE | SCARD_STATE_MUTE | SCARD_STATE_ATRMATCH, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatesFromFlags(c.flags), c.expected) << std::hex << c.flags;
    }
    // A state's place in the enumeration is its bit number: rsIgnore sits at bit 1 and rsMute at
    // bit 10, giving 0x0400.
    EXPECT_EQ(TReaderState({rsIgnore}).Bits(), 0x0002);
    EXPECT_EQ(TReaderState({rsMute}).Bits(), 0x0400);
}

TEST(ReaderState, EnumerationsMapToThePlatformValues) {
    EXPECT_EQ(ScopeToPCSC(dsUser), DWORD{SCARD_SCOPE_USER});
    EXPECT_EQ(ScopeToPCSC(dsSystem), DWORD{SCARD_SCOPE_SYSTEM});
    // Values without a PC/SC counterpart map to all ones. The same holds for smNone and diSwallow
    // below.
    EXPECT_EQ(ScopeToPCSC(dsNone), 0xFFFFFFFFu);
    EXPECT_EQ(ShareModeToPCSC(smShared), DWORD{SCARD_SHARE_SHARED});
    EXPECT_EQ(ShareModeToPCSC(smExclusive), DWORD{SCARD_SHARE_EXCLUSIVE});
    EXPECT_EQ(ShareModeToPCSC(smDirect), DWORD{SCARD_SHARE_DIRECT});
    EXPECT_EQ(ShareModeToPCSC(smNone), 0xFFFFFFFFu);
    EXPECT_EQ(DispositionToPCSC(diUnpower), DWORD{SCARD_UNPOWER_CARD});
    EXPECT_EQ(DispositionToPCSC(diSwallow), 0xFFFFFFFFu);
    // Converting there and back must give the same protocol, so no two of these five may share a
    // PC/SC number.
    for (TProtocol protocol : {prT0, prT1, prRaw, prUndefined, prDefault}) {
        EXPECT_EQ(PCSCToProtocol(ProtocolToPCSC(protocol)), protocol) << ProtocolName(protocol);
    }
    // A number that stands for no known protocol becomes prNone instead of raising.
    EXPECT_EQ(PCSCToProtocol(0x1234), prNone);
    EXPECT_STREQ(ProtocolName(prT1), "T1");
    EXPECT_STREQ(ShareModeName(smDirect), "Direct");
}

TEST(SortedList, SortsIgnoresCaseAndDuplicates) {
    TSortedList<int> list;
    EXPECT_EQ(list.AddEntry("Virtual PCD 00 01", 1), 0);
    // Sorts before the first entry despite its lower case and pushes that entry to index 1.
    EXPECT_EQ(list.AddEntry("virtual pcd 00 00", 2), 0);
    EXPECT_EQ(list.AddEntry("VIRTUAL PCD 00 01", 3), 1) << "present: its index, value kept";
    EXPECT_EQ(list.Count(), 2);
    // The duplicate carried the value 3, but the entry keeps its first value, 1.
    EXPECT_EQ(list.Value(1), 1);
    EXPECT_EQ(list.IndexOf("Virtual PCD 00 00"), 0);
    EXPECT_EQ(list.IndexOf("Virtual PCD 00 02"), -1);
    EXPECT_EQ(list.AddEntry("", 4), 0) << "the empty name sorts first";
    // The list now has three entries, so 3 is the first index past the end.
    EXPECT_THROW(list.Delete(3), core::Exception);
    EXPECT_THROW(list.Name(-1), core::Exception);
    EXPECT_TRUE(list.Remove("virtual PCD 00 01"));
    EXPECT_FALSE(list.Remove("virtual PCD 00 01"));
    // Case is ignored for sorting and lookup only; the names keep the spelling they were added
    // with.
    EXPECT_EQ(list.Names(), (std::vector<std::string>{"", "virtual pcd 00 00"}));
}

TEST(ResourceManagerWithoutService, StaysUnconnectedAndQuiet) {
    // The manager holds on to this loop, so the loop is declared first and destroyed last. The
    // handler test below keeps the same order.
    core::TManualEventLoop loop;
    TResourceManager manager(&loop);
    EXPECT_FALSE(manager.Connected());
    EXPECT_FALSE(manager.CheckSelectedReaders()) << "no PC/SC call without a context";
    int notConnected = 0;
    int connected = 0;
    manager.OnNotConnected = [&](TResourceManager&) { ++notConnected; };
    manager.OnConnected = [&](TResourceManager&) { ++connected; };
    // Setting the scope to dsNone reports the missing connection even though the manager was not
    // connected before.
    manager.SetScope(dsNone);
    EXPECT_EQ(notConnected, 1);
    EXPECT_EQ(connected, 0);
    EXPECT_FALSE(manager.Connected());
    EXPECT_FALSE(manager.ServiceAvailable());

    // Selecting without a context keeps names; a pass then says the manager is not connected.
    manager.SetReaderSelected("Reader A", true);
    manager.SetReaderSelected("reader a", true);
    // The two spellings differ only in case and count as one reader.
    EXPECT_EQ(manager.GetSelectedReaderCount(), 1);
    try {
        manager.PollSelectedReaders(0);
        ADD_FAILURE() << "no exception";
    } catch (const ESCardError& e) {
        // The code -1 marks an error raised by the manager itself, which is why the text speaks of
        // its scope property.
        EXPECT_EQ(e.ErrorCode, -1);
        EXPECT_STREQ(e.what(), "Resource manager not connected. Use scope property!");
    }
}

TEST(ResourceManagerWithoutService, ClientsRegisterOnceAndHearReleases) {
    std::vector<int> kinds;
    int other = 0;
    {
        // The inner block destroys the manager before the checks, so the notification sent at
        // destruction is recorded too. The vector and counter outside it must outlive the manager.
        TResourceManager manager;
        // Clients are told apart by address. Both integers hold 0 and still count as two clients.
        const int clientA = 0;
        const int clientB = 0;
        manager.RegisterClient(&clientA,
                               [&](TResourceManager&, const TResourceManagerNotification& n) {
                                   kinds.push_back(n.Kind);
                               });
        // For a client already registered, the first handler stays and this one is dropped.
        manager.RegisterClient(&clientA,
                               [&](TResourceManager&, const TResourceManagerNotification&) {
                                   ADD_FAILURE() << "a second registration of the same client";
                               });
        manager.RegisterClient(
            &clientB, [&](TResourceManager&, const TResourceManagerNotification&) { ++other; });
        manager.UnregisterClient(&kinds); // never registered: nothing happens
        manager.UnregisterClient(&clientB);
        manager.DropContext();
    }
    // Kind 1 comes from DropContext and kind 0 from the destructor. Client B left before either,
    // so its counter stays at 0.
    EXPECT_EQ(kinds, (std::vector<int>{1, 0})) << "context lost, then released at destruction";
    EXPECT_EQ(other, 0);
}

TEST(ResourceManagerWithoutService, HandlerStartsTheWatchAndEmptySelectionTicksQuietly) {
    core::TManualEventLoop loop;
    TResourceManager manager(&loop);
    EXPECT_FALSE(manager.WatchSelectedReaders());
    int changes = 0;
    // Setting a handler turns the watch on by itself, with no separate call.
    manager.SetOnSelectedStateChange([&](TResourceManager&) { ++changes; });
    EXPECT_TRUE(manager.WatchSelectedReaders());
    EXPECT_TRUE(manager.HasWatchTimer());
    // The timer may tick during this span, but without a selected reader the handler is not
    // called.
    loop.Advance(5000);
    EXPECT_EQ(changes, 0);
    manager.SetOnSelectedStateChange(nullptr);
    EXPECT_TRUE(manager.HasWatchTimer()) << "clearing the handler leaves the timer running";
    manager.SetWatchSelectedReaders(true);
    // Switching the watch off explicitly is what removes the timer; clearing the handler above did
    // not.
    manager.SetWatchSelectedReaders(false);
    EXPECT_FALSE(manager.HasWatchTimer());
}

} // namespace
} // namespace tal::pcsc
