/*
 * Checks how TAPDUCard behaves while no reader is selected: which calls throw, which quietly do
 * nothing and what state is left behind. It also covers a resource manager that dies before the
 * card, and the ATR matching that decides whether a reader is acceptable.
 */
#include "card/APDUCard.h"

#include "core/Exception.h"

#include <gtest/gtest.h>

namespace tal::card {
namespace {

// Catches core::Exception alone; another type escapes and fails the test through the framework. A
// missing exception is recorded and the test goes on.
void ExpectMessage(const std::function<void()>& action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const core::Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(APDUCardWithoutReader, RefusesCardOperationsAndKeepsNoStatusWord) {
    TAPDUCard card;
    int transmitted = 0;
    card.OnTransmitted = [&](TAPDUCard&) { ++transmitted; };
    ExpectMessage([&] { card.Transmit(); }, "Reader not selected!");
    ExpectMessage([&] { card.Control(1); }, "Reader not selected!");
    // The refused calls must leave no status word behind and must not fire OnTransmitted.
    EXPECT_EQ(card.StatusWord(), 0);
    EXPECT_EQ(card.SW1(), 0);
    EXPECT_EQ(transmitted, 0);
    card.SetReaderName("Some Reader"); // no manager: the name is kept, no reader object
    EXPECT_EQ(card.ReaderName(), "Some Reader");
    EXPECT_FALSE(card.ReaderSelected());
    // Neither call may throw or move the count, even with the end coming before the begin.
    card.EndTransaction(pcsc::diLeave);
    card.BeginTransaction();
    EXPECT_EQ(card.TransactionCount(), 0);
    EXPECT_TRUE(card.IsATRMatched()) << "no awaited ATR: any card";
    // The refused choice also drops the name set above, as the next check shows.
    EXPECT_FALSE(card.SelectReaderWithDialog()) << "no dialog yet: no reader chosen";
    EXPECT_EQ(card.ReaderName(), "");
}

TEST(APDUCardWithoutReader, ForgetsAManagerDestroyedBeforeIt) {
    TAPDUCard card;
    {
        // The inner scope destroys the manager first; the card must then hold null, not a dangling
        // pointer.
        pcsc::TResourceManager manager;
        card.SetResourceManager(&manager);
        EXPECT_EQ(card.ResourceManager(), &manager);
    }
    EXPECT_EQ(card.ResourceManager(), nullptr);
}

TEST(APDUCardWithoutReader, AcceptsReadersWhoseAtrMatches) {
    TAPDUCard card;
    pcsc::TAtr awaited;
    // X stands for any half byte: 3B 95 matches, 3B A5 does not.
    awaited.SetHex("3B 9X");
    card.SetAwaitedATR(awaited);
    pcsc::TAtr candidate;
    const std::uint8_t bytes[] = {0x3B, 0x95};
    candidate.SetBytes(bytes, 2);
    EXPECT_TRUE(card.AcceptsReader("Reader B", candidate));
    EXPECT_FALSE(card.AcceptsReader("", candidate)) << "the current reader is not a switch";
    const std::uint8_t other[] = {0x3B, 0xA5};
    candidate.SetBytes(other, 2);
    EXPECT_FALSE(card.AcceptsReader("Reader B", candidate));
    EXPECT_FALSE(card.IsATRMatched());
}

} // namespace
} // namespace tal::card
