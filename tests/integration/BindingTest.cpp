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
    DWORD length = 0;
    ASSERT_EQ(library.SCardListReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    std::vector<char> readers(length);
    ASSERT_EQ(library.SCardListReaders(context, nullptr, readers.data(), &length), SCARD_S_SUCCESS);
    TStringList names;
    MultiStringToStrings(readers.data(), names);
    EXPECT_EQ(names.Items(), (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    EXPECT_EQ(library.SCardReleaseContext(context), SCARD_S_SUCCESS);
}

} // namespace
} // namespace tal::pcsc
