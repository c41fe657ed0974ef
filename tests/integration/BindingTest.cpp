/*
 * Checks the PC/SC binding against a running pcscd, from the bare entry points up to the owning
 * context. Each test holds a TPcscdProcess for its whole body, so the service is there before the
 * first call. The availability probe is followed through a stop and a restart, the reader list
 * through the two calls that first ask for a size and then fill a buffer, and the context owner
 * through its moves. Raw handles are tried on the library itself, which shows whether a context is
 * still alive independently of the owner's own state.
 */
#include "pcsc/ESCardError.h"
#include "pcsc/SCardContext.h"
#include "pcsc/VASBase.h"
#include "pcsc/scardman.h"
#include "support/PcscdProcess.h"

#include <gtest/gtest.h>

#include <vector>

namespace tal::pcsc {
namespace {

TEST(BindingWithService, AvailabilityFollowsTheService) {
    testing::TPcscdProcess pcscd;
    EXPECT_EQ(SCardAvailability(), 0);
    // Asking often must not leave contexts behind (pcscd limits them per client).
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(SCardAvailability(), 0) << "probe " << i;
    }
    // The rest stops and restarts the service, which is only done to a process this test started
    // itself. The checks above have already run by then.
    if (!pcscd.Owned()) {
        GTEST_SKIP() << "a pcscd this test did not start is running: it is left alone";
    }
    pcscd.Stop();
    EXPECT_EQ(SCardAvailability(), 2);
    pcscd.Start();
    EXPECT_EQ(SCardAvailability(), 0);
}

TEST(BindingWithService, ListsTheVirtualReadersThroughTheSizeProtocol) {
    testing::TPcscdProcess pcscd;
    const TSCardLibrary& library = SCardLib();
    SCARDCONTEXT context = 0;
    ASSERT_EQ(library.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
              SCARD_S_SUCCESS);
    // With a null buffer the call only reports the length needed, terminators included. The second
    // call gets a buffer of exactly that size.
    DWORD length = 0;
    ASSERT_EQ(library.SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    std::vector<char> readers(length);
    ASSERT_EQ(library.SCardListReaders(context, nullptr, readers.data(), &length), SCARD_S_SUCCESS);
    TStringList names;
    MultiStringToStrings(readers.data(), names);
    EXPECT_EQ(names.Items(), (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    EXPECT_EQ(library.SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// The context owner hands its one handle on when moved and gives it back once: a released or
// moved-from handle is unknown to the library afterwards.
TEST(BindingWithService, ContextOwnerReleasesItsHandleOnce) {
    testing::TPcscdProcess pcscd;
    auto listsReaders = [](SCARDCONTEXT context) {
        DWORD length = 0;
        return SCardLib().SCardListReaders(context, nullptr, nullptr, &length) == SCARD_S_SUCCESS;
    };
    // Kept outside the block so that the same handle can be tried again once its owners are gone.
    SCARDCONTEXT handle = 0;
    {
        TSCardContext first = TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        ASSERT_TRUE(first);
        handle = first.Handle();
        TSCardContext second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Handle(), handle);
        EXPECT_TRUE(listsReaders(handle));
        TSCardContext third = TSCardContext::Establish(SCARD_SCOPE_SYSTEM);
        third = std::move(second); // the third's own context is released here
        EXPECT_EQ(third.Handle(), handle);
        EXPECT_TRUE(listsReaders(handle));
    }
    EXPECT_FALSE(listsReaders(handle)) << "released when its owner went";
    try {
        DWORD length = 0;
        // The macro takes the name without its SCard prefix. It throws on a failing code and
        // records the full entry point name, as checked below.
        SCARD_CALL(ListReaders, handle, nullptr, nullptr, &length);
        ADD_FAILURE() << "a released context still lists";
    } catch (const ESCardError& e) {
        EXPECT_EQ(e.EntryPoint, "SCardListReaders");
        EXPECT_EQ(e.ErrorCode, SCARD_E_INVALID_HANDLE);
    }
}

} // namespace
} // namespace tal::pcsc
