// Runs with the fake PC/SC library in place of pcsc-lite (see tests/fakes).
#include "pcsc/ResourceManager.h"
#include "pcsc/scardman.h"

#include "pcsc/PcscApi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace tal::pcsc {
namespace {

using TSetState = void (*)(DWORD, DWORD);

// A reader can report a card before its ATR is known. The test steps one fake reader through that
// sequence and checks when the manager starts to count the card as present.
TEST(CardWithoutAtr, CountsAsAbsentUntilItsAtrArrives) {
    ASSERT_TRUE(SCardLib().Loaded());
    // RTLD_NOLOAD only finds a library already in the process, so the binding must have loaded it
    // first. The handle then refers to the same copy the manager talks to.
    void* library = ::dlopen(PcscLibraryName, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto setState = reinterpret_cast<TSetState>(::dlsym(library, "FakeSetReaderState"));
    ASSERT_NE(setState, nullptr)
        << "run with the fake library: LD_LIBRARY_PATH=<build>/tests/fakes";

    TResourceManager manager;
    manager.SetScope(dsSystem);
    ASSERT_EQ(manager.GetReaderCount(), 1);
    manager.SelectAllReaders();
    // The first pass records the empty reader, giving the later passes a state to compare with.
    EXPECT_TRUE(manager.CheckSelectedReaders());
    EXPECT_TRUE(manager.GetSelectedReaderState(0).States().Contains(rsEmpty));

    setState(SCARD_STATE_PRESENT, 0); // a card, no ATR yet
    EXPECT_TRUE(manager.CheckSelectedReaders());
    EXPECT_EQ(manager.GetChangedReaderCount(), 0) << "no new state: it still counts as absent";
    EXPECT_TRUE(manager.GetSelectedReaderState(0).States().Contains(rsEmpty));
    EXPECT_FALSE(manager.GetSelectedReaderState(0).States().Contains(rsCardPresent));

    setState(SCARD_STATE_PRESENT, 18); // the ATR arrives
    EXPECT_TRUE(manager.CheckSelectedReaders());
    ASSERT_EQ(manager.GetChangedReaderCount(), 1);
    EXPECT_TRUE(manager.GetChangedReaderState(0).NewStates().Contains(rsCardPresent));
    EXPECT_EQ(manager.GetChangedReaderState(0).Atr().Length(), 18);

    // In use but without an ATR counts as present, unlike the same report without the in-use bit
    // above.
    setState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE, 0); // present, in use, no ATR: a card
    EXPECT_TRUE(manager.CheckSelectedReaders());
    EXPECT_TRUE(manager.GetSelectedReaderState(0).States().Contains(rsCardPresent));
}

} // namespace
} // namespace tal::pcsc
