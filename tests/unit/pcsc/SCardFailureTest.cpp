// What a failed call means to a caller is the same on both platforms, whatever the width of the
// code (winscard's 32-bit LONG, pcsc-lite's long).
#include "pcsc/ESCardError.h"

#include <gtest/gtest.h>

namespace tal::pcsc {
namespace {

TEST(SCardFailure, EachCodeMeansTheSameToCallersOnBothPlatforms) {
    const struct {
        LONG code;
        TSCardFailure failure;
    } cases[] = {
        {static_cast<LONG>(SCARD_E_NO_SERVICE), TSCardFailure::ServiceGone},
        {static_cast<LONG>(SCARD_E_SERVICE_STOPPED), TSCardFailure::ServiceGone},
        {static_cast<LONG>(SCARD_E_INVALID_HANDLE), TSCardFailure::ServiceGone},
        {static_cast<LONG>(SCARD_F_COMM_ERROR), TSCardFailure::ServiceRefused},
        {static_cast<LONG>(SCARD_W_REMOVED_CARD), TSCardFailure::CardRemoved},
        {static_cast<LONG>(SCARD_W_RESET_CARD), TSCardFailure::CardReset},
        {static_cast<LONG>(SCARD_E_NO_SMARTCARD), TSCardFailure::NoCard},
        {static_cast<LONG>(SCARD_E_TIMEOUT), TSCardFailure::Other},
        {static_cast<LONG>(SCARD_E_SHARING_VIOLATION), TSCardFailure::CardBusy},
        {static_cast<LONG>(SCARD_E_PROTO_MISMATCH), TSCardFailure::CardBusy},
        {static_cast<LONG>(SCARD_W_UNPOWERED_CARD), TSCardFailure::CardBusy},
        {static_cast<LONG>(SCARD_W_UNRESPONSIVE_CARD), TSCardFailure::CardBusy},
        {static_cast<LONG>(SCARD_E_NOT_TRANSACTED), TSCardFailure::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ESCardError(c.code).Failure(), c.failure) << std::hex << c.code;
    }
}

} // namespace
} // namespace tal::pcsc
