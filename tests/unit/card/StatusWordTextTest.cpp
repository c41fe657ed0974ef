/*
 * Compares the texts for card status words character by character, so a change of wording or
 * punctuation fails here. StatusWordText is given the whole word and answers with a family text
 * plus detail; StatusDetailText is given the two bytes apart and answers with the detail alone,
 * beginning with its comma.
 */
#include "card/StatusWordText.h"

#include <gtest/gtest.h>

namespace tal::card {
namespace {

// Some families carry a value in the second byte: 61FD yields FD, 6C1A yields $1A, and 63C3 yields
// the counter 3 from its last digit. In others a known second byte has its own wording, and an
// unknown one is shown as a number, as in 6285. 6688 gets its family text without a detail, and
// words such as 6701 or 9001 yield an empty text.
TEST(StatusWordText, TextsByFamilyAndDetail) {
    struct Case {
        std::uint16_t sw;
        const char* text;
    };
    const Case cases[] = {
        {0x9000, "Success"},
        {0x6A82, "Error:Wrong parameter(s) P1-P2, file not found"},
        {0x6982, "Error:Command not allowed, security status not satisfied"},
        {0x6986, "Error:Command not allowed, command not allowed (no current EF)"},
        {0x6985, "Error:Command not allowed, conditions of use not satisfied"},
        {0x6900, "Error:Command not allowed"},
        {0x6100, "Success:00 bytes still available"},
        {0x61FD, "Success:FD bytes still available"},
        {0x63C3, "Warning:State of non-volatile memory changed, counter value $3"},
        {0x63CF, "Warning:State of non-volatile memory changed, counter value $F"},
        {0x6381, "Warning:State of non-volatile memory changed, file filled up by the last write"},
        {0x6300, "Warning:State of non-volatile memory changed"},
        {0x6282, "Warning:State of non-volatile memory unchanged, end of file/ record reached "
                 "before reading Le bytes"},
        {0x6285, "Warning:State of non-volatile memory unchanged, SW2=85"},
        {0x6400, "Error:State of non-volatile memory unchanged"},
        {0x6401, "Error:State of non-volatile memory unchanged, SW2=01"},
        {0x6581, "Error:State of non-volatile memory changed, memory failure"},
        {0x6688, "Security message."},
        {0x6A00, "Error:Wrong parameter(s) P1-P2"},
        {0x6A99, "Error:Wrong parameter(s) P1-P2, SW2=99"},
        {0x6A80, "Error:Wrong parameter(s) P1-P2, infocrrect parameters in the data field"},
        {0x6881, "Error:Function in CLA not supported,, logical channel not supported"},
        {0x6800, "Error:Function in CLA not supported,"},
        {0x6700, "Error:Wrong length"},
        {0x6B00, "Error:Wrong parameter(s) P1-P2"},
        {0x6C1A, "Error:Wrong length Le, should be $1A"},
        {0x6D00, "Error:Instruction code not supported or invalid"},
        {0x6E00, "Error:Class not supported"},
        {0x6F00, "Error:No precise diagnosis"},
        {0x6701, ""},
        {0x9001, ""},
        {0x6B01, ""},
        {0x6F01, ""},
        {0x0000, ""},
    };
    for (const Case& c : cases) {
        // Hex output lets a failure name the word as the table writes it.
        EXPECT_EQ(StatusWordText(c.sw), c.text) << std::hex << c.sw;
    }
}

// The detail does not depend on the family being known: 90 01 gives ", SW2=01" here, while
// StatusWordText(0x9001) is empty. A zero second byte means no detail.
TEST(StatusWordText, DetailIsEmptyForZeroSw2AndGenericForUnknownPairs) {
    EXPECT_EQ(StatusDetailText(0x6A, 0x00), "");
    EXPECT_EQ(StatusDetailText(0x64, 0x0A), ", SW2=0A");
    EXPECT_EQ(StatusDetailText(0x90, 0x01), ", SW2=01");
    EXPECT_EQ(StatusDetailText(0x68, 0x82), ", secure messaging not supported");
}

} // namespace
} // namespace tal::card
