// The card watcher and the APDU card component against pcscd, the virtual readers and the card
// emulator.
#include "card/APDUCard.h"
#include "card/CardTransaction.h"
#include "card/CardWatch2.h"
#include "core/ManualEventLoop.h"
#include "pcsc/ESCardError.h"
#include "pcsc/SCardContext.h"
#include "pcsc/scardman.h"
#include "support/EmulatedCard.h"
#include "support/PcscTestSuite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tal::card {
namespace {

using namespace pcsc;
using testing::TEmulatedCard;
using testing::TEmulatedCardSetup;
using testing::VirtualReaderNames;

// The two ATRs differ in their last byte only (5D and 5E), so a comparison that stops early would
// take one for the other.
const char* const DriverAtr = "3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5D";
const char* const OtherAtr = "3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5E";

tachosim::TCardContent DriverCard(const tachosim::TCardSigner& signer) {
    return tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                                  signer);
}

// The defaults give a driver card in the first reader that answers without added delay. Tests name
// only what differs.
TEmulatedCardSetup InReader(int reader, const char* atr = DriverAtr, int delayMs = 0) {
    TEmulatedCardSetup setup;
    setup.Reader = reader;
    setup.Connector.Atr = tachosim::ParseHexBytes(atr);
    setup.Connector.DelayMs = delayMs;
    return setup;
}

// The defaulted comparison lets a test compare the whole list of reports at once, so an extra,
// missing or reordered report fails it.
struct TReport {
    std::string Atr; // "-" for none
    std::string Reader;
    bool operator==(const TReport&) const = default;
};

// GoogleTest uses this to print the reports when a comparison fails.
std::ostream& operator<<(std::ostream& out, const TReport& report) {
    return out << "(" << report.Atr << ", " << report.Reader << ")";
}

// A watcher on all readers whose first pass (every reader's current state) is already behind it.
struct TWatchFixture {
    TCardWatch2 Watcher;
    std::vector<TReport> Reports;

    explicit TWatchFixture(bool withDriverAtr) {
        Watcher.SetScope(dsSystem);
        if (withDriverAtr) {
            TAtr atr;
            atr.SetHex(DriverAtr);
            Watcher.AddAtr(atr);
        }
        Watcher.SelectAllReaders();
        // This pass runs before OnAtrFound is set, so the state the readers start in never reaches
        // Reports.
        Watcher.CheckSelectedReaders();
        // The handler keeps a pointer to this fixture, so the fixture must stay where it was built
        // and not be copied or moved.
        Watcher.OnAtrFound = [this](TCardWatch2&, const TAtr* atr, const std::string& reader) {
            Reports.push_back({atr != nullptr ? atr->Hex() : "-", reader});
        };
    }
};

class CardWatch : public testing::TPcscTestSuite {};

// The card goes in after the fixture's first pass, so the second pass sees a change. With no ATR
// to match, that change gives a single "-" report naming the reader.
TEST_F(CardWatch, EmptyAtrListReportsOnlyTheFinalNoAtrReport) {
    TWatchFixture watch(false);
    TEmulatedCard card(DriverCard);
    watch.Watcher.CheckSelectedReaders();
    EXPECT_EQ(watch.Reports, (std::vector<TReport>{{"-", VirtualReaderNames[0]}}));
}

TEST_F(CardWatch, RemovalFromTheOnlyChangedReaderIsReportedTwice) {
    TWatchFixture watch(true);
    {
        // The block decides when the card leaves: its destructor takes it out of the reader before
        // the next pass.
        TEmulatedCard card(DriverCard, InReader(1));
        watch.Watcher.CheckSelectedReaders();
        EXPECT_EQ(watch.Reports, (std::vector<TReport>{{DriverAtr, VirtualReaderNames[1]}}));
        // Drops the insertion report so that the comparison below covers the removal pass alone.
        watch.Reports.clear();
    }
    watch.Watcher.CheckSelectedReaders();
    // Both entries are the same: one for the changed reader and the final report that comes when a
    // pass ends without a match.
    EXPECT_EQ(watch.Reports,
              (std::vector<TReport>{{"-", VirtualReaderNames[1]}, {"-", VirtualReaderNames[1]}}));
}

TEST_F(CardWatch, MatchingCardInTheSecondReaderIsTheOneReport) {
    TWatchFixture watch(true);
    // The card that does not match sits in the first reader. It must neither be reported itself
    // nor keep the pass from reaching the second reader.
    TEmulatedCard other(DriverCard, InReader(0, OtherAtr));
    TEmulatedCard driver(DriverCard, InReader(1));
    watch.Watcher.CheckSelectedReaders();
    EXPECT_EQ(watch.Reports, (std::vector<TReport>{{DriverAtr, VirtualReaderNames[1]}}))
        << "a full-mask ATR matches only the exact ATR, and no final report follows a match";
}

class APDUCardOnEmulator : public testing::TPcscTestSuite {};

// Copies the answer as received, so the two status bytes are still at its end.
std::vector<std::uint8_t> Answer(TAPDUCard& card) {
    return {card.AnswerBuffer().Data(), card.AnswerBuffer().Data() + card.AnswerBuffer().Size()};
}

// A card component on the first virtual reader, through a manager of its own.
struct TCardOnFirstReader {
    // Declared before the card, so it is destroyed after it and the pointer given to the card
    // stays valid for the card's whole life.
    TResourceManager Manager;
    TAPDUCard Card;
    TCardOnFirstReader() {
        Manager.SetScope(dsSystem);
        Card.SetResourceManager(&Manager);
        Card.SetReaderName(VirtualReaderNames[0]);
        // Room for the largest answer read here, 25 data bytes and 2 status bytes.
        Card.AnswerBuffer().SetCapacity(256);
    }
};

TEST_F(APDUCardOnEmulator, ExchangesCommandsInsideATransaction) {
    TEmulatedCard emulated(DriverCard);
    TCardOnFirstReader onReader;
    TAPDUCard& card = onReader.Card;
    int connectedEvents = 0;
    int transmitted = 0;
    card.OnConnected = [&](TAPDUCard&) { ++connectedEvents; };
    card.OnTransmitted = [&](TAPDUCard&) { ++transmitted; };

    ASSERT_TRUE(card.Connect(smShared, prDefault));
    ASSERT_TRUE(card.Connected());
    EXPECT_EQ(connectedEvents, 1);
    EXPECT_EQ(card.ActiveProtocol(), prT1);
    EXPECT_EQ(card.ActiveShareMode(), smShared);
    card.BeginTransaction();
    // Transactions nest by counting. The second begin raises the count to 2, and each end takes
    // one off.
    card.BeginTransaction();
    EXPECT_EQ(card.TransactionCount(), 2);

    // The body carries its own length byte: 02 for two bytes, then the file id 0002.
    const std::uint8_t fid[] = {0x02, 0x00, 0x02};
    card.CommandBuffer().SetCommand(0x00, 0xA4, 0x02, 0x0C, fid);
    EXPECT_EQ(card.TransmitChecked(), 0);
    EXPECT_EQ(card.StatusWord(), 0x9000);
    // A body of a single byte is the expected length: 0x19 asks for 25 bytes, all of file 0002.
    // The answer is then compared with the file's content plus 90 00.
    const std::uint8_t le[] = {0x19};
    card.CommandBuffer().SetCommand(0x00, 0xB0, 0x00, 0x00, le);
    EXPECT_EQ(card.TransmitChecked(), 0);
    std::vector<std::uint8_t> expected = emulated.Card().Content().MasterFiles.at(0x0002);
    expected.push_back(0x90);
    expected.push_back(0x00);
    EXPECT_EQ(Answer(card), expected);
    // File 1234 is not on the card. The exchange itself succeeds, so TransmitChecked returns 0 and
    // the refusal shows in the status word alone.
    const std::uint8_t missing[] = {0x02, 0x12, 0x34};
    card.CommandBuffer().SetCommand(0x00, 0xA4, 0x02, 0x0C, missing);
    EXPECT_EQ(card.TransmitChecked(), 0) << "a status word is not an error of the component";
    EXPECT_EQ(card.StatusWord(), 0x6A82);
    EXPECT_EQ(card.SW1(), 0x6A);
    std::string text;
    card.GetStatusText(text);
    EXPECT_EQ(text, "Error:Wrong parameter(s) P1-P2, file not found");
    // The refused select counts as well, since the event follows an answer, whatever its status
    // word.
    EXPECT_EQ(transmitted, 3);

    // Leaves one of the two transactions open on purpose, so that the disconnect below has
    // something to end.
    card.EndTransaction(diLeave);
    EXPECT_EQ(card.TransactionCount(), 1);
    card.Disconnect(diLeave); // ends the open transaction first
    EXPECT_EQ(card.TransactionCount(), 0);
    EXPECT_FALSE(card.Connected());
    card.EndTransaction(diLeave); // none open: nothing happens
    EXPECT_EQ(card.TransactionCount(), 0);

    // Each round connects again after the previous disposition, so the card must still be
    // reachable after being left alone and after a reset. The last round ends with the power cut.
    for (TDisposition disposition : {diLeave, diReset, diUnpower}) {
        card.Connect(smShared, prDefault);
        ASSERT_TRUE(card.Connected()) << disposition;
        card.Disconnect(disposition);
        EXPECT_FALSE(card.Connected()) << disposition;
        EXPECT_EQ(card.ActiveProtocol(), prT1) << "the last connection's protocol is kept";
    }
}

// Another application resets the card while the component is connected: the transaction guard
// renews the connection (the service answers the begin with SCARD_W_RESET_CARD) and the work
// runs on the card, instead of the whole reading failing.
TEST_F(APDUCardOnEmulator, ATransactionOnACardResetByAnotherApplicationRenewsTheConnection) {
    const TEmulatedCard emulated(DriverCard);
    TCardOnFirstReader onReader;
    TAPDUCard& card = onReader.Card;
    ASSERT_TRUE(card.Connect(smShared, prDefault));
    {
        // The other application: its own context and connection, a reset, and it goes.
        const TSCardContext other = TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        SCARDHANDLE handle = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardLib().SCardConnect(other.Handle(), VirtualReaderNames[0], SCARD_SHARE_SHARED,
                                          SCARD_PROTOCOL_T1, &handle, &protocol),
                  SCARD_S_SUCCESS);
        // Reconnecting with SCARD_RESET_CARD resets the card under the component, whose own
        // connection knows nothing of it until its next call.
        ASSERT_EQ(SCardLib().SCardReconnect(handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                            SCARD_RESET_CARD, &protocol),
                  SCARD_S_SUCCESS);
        SCardLib().SCardDisconnect(handle, SCARD_LEAVE_CARD);
    }
    // Stays -1 if the work never runs or its exchange fails, so 0x9000 below proves that the
    // select reached the card on the renewed connection.
    int selected = -1;
    RunInTransaction(card, diLeave, [&] {
        const std::uint8_t fid[] = {0x02, 0x00, 0x02};
        card.CommandBuffer().SetCommand(0x00, 0xA4, 0x02, 0x0C, fid);
        selected = card.TransmitChecked() == 0 ? card.StatusWord() : -1;
    });
    EXPECT_EQ(selected, 0x9000);
    EXPECT_EQ(card.TransactionCount(), 0);
    card.Disconnect(diLeave);
}

// Goes through the preconditions in the order they are checked: a reader must be selected first,
// then a card connected. Each gives its own message, and a refused Transmit leaves the status word
// at 0.
TEST_F(APDUCardOnEmulator, RefusesToTransmitWithoutReaderOrConnection) {
    TAPDUCard card;
    try {
        card.Transmit();
        ADD_FAILURE() << "no exception";
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), "Reader not selected!");
    }
    EXPECT_EQ(card.StatusWord(), 0);
    TResourceManager manager;
    manager.SetScope(dsSystem);
    card.SetResourceManager(&manager);
    card.SetReaderName(VirtualReaderNames[1]);
    EXPECT_TRUE(card.ReaderSelected());
    try {
        card.Transmit();
        ADD_FAILURE() << "no exception";
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), "Not connected to a card!");
    }
    try {
        // Control needs a connection to the reader, not to a card, hence the different wording.
        card.Control(1);
        ADD_FAILURE() << "no exception";
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), "Not connected to a reader!");
    }
    // A failed connect is told twice, through the event and through the exception. Protocol and
    // share mode must then read as none.
    int failures = 0;
    card.OnConnectFailure = [&](TAPDUCard&) { ++failures; };
    EXPECT_THROW(card.Connect(smShared, prDefault), ESCardError) << "no card in the reader";
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(card.ActiveProtocol(), prNone);
    EXPECT_EQ(card.ActiveShareMode(), smNone);
}

TEST_F(APDUCardOnEmulator, CardPulledOutMidExchangeLeavesTheComponentConsistent) {
    // The card takes 400 ms to answer and is pulled after about 100 ms, so the removal falls
    // inside the exchange.
    TEmulatedCard emulated(DriverCard, InReader(0, DriverAtr, 400));
    TResourceManager manager;
    manager.SetScope(dsSystem);
    TAPDUCard card;
    card.SetResourceManager(&manager);
    card.SetReaderName(VirtualReaderNames[0]);
    card.AnswerBuffer().SetCapacity(256);
    card.Connect(smShared, prDefault);
    card.BeginTransaction();
    const std::uint8_t fid[] = {0x02, 0x00, 0x02};
    card.CommandBuffer().SetCommand(0x00, 0xA4, 0x02, 0x0C, fid);
    int transmitted = 0;
    card.OnTransmitted = [&](TAPDUCard&) { ++transmitted; };
    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        emulated.Remove();
    });
    // Pulled while the card is working: vpcd hands pcscd an empty answer (or an error).
    try {
        // Either outcome is accepted here, an empty answer or an error. What must hold in both
        // cases is checked after the join.
        card.Transmit();
        EXPECT_EQ(card.AnswerBuffer().Size(), 0u);
    } catch (const ESCardError& e) {
        std::cout << "pulled during the exchange: " << e.what() << std::endl;
    }
    // Joined before the checks, so the removal is complete by the time the next exchange is tried.
    puller.join();
    EXPECT_EQ(card.StatusWord(), 0);
    EXPECT_EQ(transmitted, 0) << "no answer, no OnTransmitted";

    // The next exchange meets the removal.
    try {
        // The component still counts as connected here, so the call goes out to the service and
        // comes back with the removal code instead of being refused beforehand.
        card.Transmit();
        ADD_FAILURE() << "a removed card answered";
    } catch (const ESCardError& e) {
        EXPECT_EQ(e.ErrorCode, SCARD_W_REMOVED_CARD) << e.what();
    }
    EXPECT_EQ(card.StatusWord(), 0);

    // Ending the open transaction fails with the removal; the component still ends up
    // disconnected with no transaction, and a friendly disconnect then releases the card.
    EXPECT_THROW(card.Disconnect(diLeave), ESCardError);
    EXPECT_FALSE(card.Connected());
    EXPECT_EQ(card.TransactionCount(), 0);
    EXPECT_NO_THROW(card.FriendlyDisconnect(diLeave));
    EXPECT_FALSE(card.Reader()->Connected());
    EXPECT_FALSE(manager.FriendlyConnect()) << "restored";
}

// The watcher is also the card's resource manager, so two threads use one object: this thread runs
// the passes while the other connects, transmits and disconnects.
TEST_F(APDUCardOnEmulator, ReadingThreadTransmitsWhileTheWatchRuns) {
    TEmulatedCard emulated(DriverCard);
    // Time in this loop moves only when the test calls Advance, so the watch runs at the pace of
    // the loop below and not by the clock.
    core::TManualEventLoop loop;
    TCardWatch2 watcher(&loop);
    watcher.SetScope(dsSystem);
    watcher.SetWatchSelectedReaders(true);
    watcher.SelectAllReaders();
    // Both are written by the reading thread and read by this one, so they have to be atomic.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread reading([&] {
        for (int round = 0; round < 3; ++round) {
            // A new component in each round, so that connecting and disconnecting also meet the
            // running watch, not only transmitting.
            TAPDUCard card;
            card.SetResourceManager(&watcher);
            card.SetReaderName(VirtualReaderNames[0]);
            card.AnswerBuffer().SetCapacity(256);
            card.Connect(smShared, prDefault);
            card.BeginTransaction();
            for (int i = 0; i < 20; ++i) {
                const std::uint8_t fid[] = {0x02, 0x00, 0x02};
                card.CommandBuffer().SetCommand(0x00, 0xA4, 0x02, 0x0C, fid);
                card.TransmitChecked();
                if (card.StatusWord() == 0x9000) {
                    ++answered;
                }
            }
            card.EndTransaction(diLeave);
            card.Disconnect(diLeave);
        }
        // Set last, so the watch goes on until the final disconnect is through.
        done = true;
    });
    while (!done) {
        loop.Advance(1000);
        watcher.CheckSelectedReaders();
    }
    reading.join();
    // Three rounds of 20 selects each. A single exchange disturbed by the watch would make the sum
    // fall short.
    EXPECT_EQ(answered, 60);
}

} // namespace
} // namespace tal::card
