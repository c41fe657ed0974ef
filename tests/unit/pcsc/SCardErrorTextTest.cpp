#include "pcsc/ESCardError.h"
#include "pcsc/scardman.h"

#include "pcsc/PcscApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tal::pcsc {
namespace {

TEST(SCardErrorText, TableCodesHaveTheirFixedTexts) {
    struct Case {
        LONG code;
        const char* text;
    };
    const Case cases[] = {
        {SCARD_S_SUCCESS, "no error"},
        {SCARD_E_INVALID_TARGET, "Registry startup information is missing or invalid"},
        {SCARD_E_NO_SERVICE, "The Smart card resource manager is not running"},
        {SCARD_E_SERVICE_STOPPED, "The Smart card resource manager has shut down"},
        {SCARD_W_REMOVED_CARD,
         "The smart card has been removed, so that further communication is not possible"},
        {SCARD_E_NO_SMARTCARD,
         "The operation requires a Smart Card, but no Smart Card is currently in the device"},
        {SCARD_F_INTERNAL_ERROR, "An internal consistency check failed"},
        {SCARDMAN_E_NO_READER, "No reader specified"},
        {SCARDMAN_E_NOT_CONNECTED, "Not connected to card"},
        {SCARDMAN_E_UNKNOWN_GROUP, "Reader group name unknown"},
        // The same 32-bit pattern as a negative number is the same code.
        {static_cast<LONG>(static_cast<std::int32_t>(0x80100069)),
         "The smart card has been removed, so that further communication is not possible"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SCardErrorText(c.code), c.text) << std::hex << c.code;
    }
}

TEST(SCardErrorText, OtherCodesTakeTheFrameAndTheSystemText) {
#ifdef _WIN32
    // A plain system error number gets the system's text, on the frame's line.
    const std::string invalidHandle = SCardErrorText(6);
    EXPECT_EQ(invalidHandle.rfind("Error 0x00000006:", 0), 0u) << invalidHandle;
    EXPECT_GT(invalidHandle.size(), std::string("Error 0x00000006:").size()) << invalidHandle;
    EXPECT_EQ(invalidHandle.find_first_of("\r\n"), std::string::npos) << invalidHandle;
#else
    // pcsc-lite knows 0x8010001F; the text follows the colon directly, without line breaks.
    const std::string library = SCardLib().LibraryErrorText(static_cast<LONG>(0x8010001F));
    ASSERT_FALSE(library.empty()) << "pcsc-lite has a text for 0x8010001F";
    EXPECT_EQ(SCardErrorText(static_cast<LONG>(0x8010001F)), "Error 0x8010001F:" + library);

    // A plain system error number gets the C library's text.
    EXPECT_EQ(SCardErrorText(6), std::string("Error 0x00000006:") + ::strerrordesc_np(6));
#endif

    // Neither has a text: the frame alone.
    EXPECT_EQ(SCardErrorText(0x12345678), "Error 0x12345678:");
    EXPECT_EQ(SCardErrorText(static_cast<LONG>(0x80109999)), "Error 0x80109999:");
}

TEST(SCardErrorText, ExceptionMessagesAndCodes) {
    ESCardError plain(SCARD_E_TIMEOUT);
    EXPECT_STREQ(plain.what(), "The user-specified timeout value has expired");
    EXPECT_EQ(plain.ErrorCode, SCARD_E_TIMEOUT);

    const ESCardError textOnly = ESCardError::CreateWithText(-1, "Reader busy");
    EXPECT_STREQ(textOnly.what(), "Reader busy");
    EXPECT_EQ(textOnly.ErrorCode, -1);

    const ESCardError withCode = ESCardError::CreateWithText(SCARD_E_NO_SMARTCARD, "Connect:");
    EXPECT_EQ(std::string(withCode.what()),
              "Connect: The operation requires a Smart Card, but no Smart Card is currently in "
              "the device");

    EXPECT_NO_THROW(CheckSCardResult(SCARD_S_SUCCESS));
    try {
        CheckSCardResult(SCARD_E_UNKNOWN_READER);
        ADD_FAILURE() << "no exception";
    } catch (const ESCardError& e) {
        EXPECT_EQ(e.ErrorCode, SCARD_E_UNKNOWN_READER);
        EXPECT_STREQ(e.what(), "The specified reader name is not recognized");
    }
}

// Each platform's own formula: pcsc-lite's 0x42000000 + code, Windows's device I/O control code
// of the smart-card device type (0x31 << 16 | code << 2).
TEST(SCardCtlCode, UsesThePlatformsFormula) {
#ifdef _WIN32
    EXPECT_EQ(SCardCtlCode(1), 0x00310004u);
    EXPECT_EQ(SCardCtlCode(3400), 0x00313520u);
#else
    EXPECT_EQ(SCardCtlCode(1), 0x42000001u);
    EXPECT_EQ(SCardCtlCode(0x0DAC), 0x42000DACu);
    EXPECT_EQ(SCardCtlCode(3400), static_cast<DWORD>(CM_IOCTL_GET_FEATURE_REQUEST));
#endif
}

} // namespace
} // namespace tal::pcsc
