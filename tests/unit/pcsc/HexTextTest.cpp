/*
 * Pins down the rules for hex text through tables of inputs and expected results. Digits may be
 * upper or lower case, X stands for an open nibble and reads as 0, and blanks, commas and bars may
 * separate bytes. The functions use different failure answers: a position, a zero, a negative
 * number or false, so a caller must not treat their results alike. The last tests cover the byte
 * side, which formats bytes as text and compares them under a mask.
 */
#include "pcsc/VASBase.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tal::pcsc {
namespace {

TEST(HexText, CheckHexStringGivesZeroOrTheFaultPosition) {
    struct Case {
        const char* text;
        int expected;
    };
    // Positions count from 1 after the surrounding white space is dropped, so "3B," and " 3B,"
    // both give 4, one past the last character. A tab is accepted at the ends but not between
    // bytes. An incomplete pair is reported at its lone digit: 3 for "3B0".
    const Case cases[] = {
        {"", 0},        {"   ", 0},      {"3B 02", 0},        {"3B02", 0},     {"3b,02", 0},
        {"3B | 02", 0}, {"3B XX 02", 0}, {"3B , 97 , 13", 0}, {"3b,97|13", 0}, {"\t3B 97\r\n", 0},
        {"3B0", 3},     {",3B", 1},      {"3B,,02", 4},       {"3B,", 4},      {" 3B,", 4},
        {"3BZZ", 3},    {"3B 9", 4},     {"3B;02", 3},        {"G0", 1},       {"3B\t02", 3},
        {"3B  ,02", 0}, {"3B,  02", 0},  {"\xc3\xa9", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckHexString(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(HexText, HexToBytesStoresPairsAndReportsCountOrLimit) {
    struct Case {
        const char* text;
        int maxCount;
        int expected;
        std::vector<std::uint8_t> stored;
    };
    // A positive result is the byte count, 0 means a fault or nothing to store, and a negative one
    // means the limit was reached. Filling the limit exactly counts as reaching it: "01 02" with
    // room for 2 gives -2, not 2.
    const Case cases[] = {
        {"3B 00 XX", 32, 3, {0x3B, 0x00, 0x00}},
        {"01 02 03", 2, -2, {0x01, 0x02}},
        {"01 02", 2, -2, {0x01, 0x02}},
        {"3B,", 32, 0, {0x3B}}, // bytes before the fault stay
        {"3B 9x fA", 32, 3, {0x3B, 0x90, 0xFA}},
        {"", 32, 0, {}},
        {"  ", 32, 0, {}},
        {"3B ZZ", 32, 0, {0x3B}},
        {"3B", 0, 0, {}},
        {"3B 97", -1, 0, {}},
        {"3B ZZ", 1, -1, {0x3B}}, // the rest is not examined once the limit is reached
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 40> buffer{};
        // The filler differs from the stored values in the table, so the byte right behind them
        // reveals a write that went too far.
        buffer.fill(0xEE);
        EXPECT_EQ(HexToBytes(c.text, buffer.data(), c.maxCount), c.expected) << c.text;
        for (std::size_t i = 0; i < c.stored.size(); ++i) {
            EXPECT_EQ(buffer[i], c.stored[i]) << c.text << " byte " << i;
        }
        EXPECT_EQ(buffer[c.stored.size()], 0xEE) << c.text << ": wrote past what it stored";
    }
}

TEST(HexText, HexByteCountCountsHexCharactersOrFlagsTheFirstForeignOne) {
    struct Case {
        const char* text;
        int expected;
    };
    // Digits are counted and halved, dropping an odd one: "3B 0" has three and gives 1. A foreign
    // character gives its negated position, as -3 for the semicolon. Leading white space is not
    // trimmed here, so a tab counts as foreign.
    const Case cases[] = {{"", 0},      {"3B 0", 1},  {"3B;02", -3},   {"3B,02|XX", 3},
                          {" 3b 9", 1}, {"\t3B", -1}, {"3B 97 13", 3}, {"zz", -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(HexByteCount(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(HexText, SameHexStringComparesValuesIgnoringCaseAndSeparators) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    // An empty or blank text equals nothing, not even another empty one. An X compares like a 0.
    const Case cases[] = {
        {"FF 00", "ff,00", true}, {"FF", "FF FF", false},    {"", "", false},
        {"FF", "", false},        {"  ", "FF", false},       {"3B XX", "3B 00", true},
        {"3B97", "3B 97", true},  {"3B 97", "3B 98", false}, {" 3B | 97 ", "3b97", true},
        {"FF FF", "FF", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameHexString(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

TEST(HexText, DigitMappingsKeepEverythingButDigits) {
    struct Case {
        const char* text;
        const char* inverted;
        const char* mask;
    };
    // Inverting replaces a digit d with 15 - d, so 3B becomes C4, while the mask turns each digit
    // into F. X becomes 0 in both, and other characters stay in place, so the layout of the text
    // is kept.
    const Case cases[] = {
        {"3B XX 02", "C4 00 FD", "FF 00 FF"}, {"0123456789", "FEDCBA9876", "FFFFFFFFFF"},
        {"aAfF,x|X", "5500,0|0", "FFFF,0|0"}, {"", "", ""},
        {" 3b;Z ", " C4;Z ", " FF;Z "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InvertHexString(c.text), c.inverted) << c.text;
        EXPECT_EQ(HexToMaskString(c.text), c.mask) << c.text;
    }
}

TEST(HexText, HexPairToByteLeavesTheByteAloneOnFailure) {
    std::uint8_t b = 0x55;
    EXPECT_TRUE(HexPairToByte('a', 'F', b));
    EXPECT_EQ(b, 0xAF);
    EXPECT_TRUE(HexPairToByte('X', '7', b));
    // The X in the high place reads as 0, leaving only the 7.
    EXPECT_EQ(b, 0x07);
    b = 0x55;
    EXPECT_FALSE(HexPairToByte('G', '0', b));
    // One call fails on the first character and the other on the second. Neither may store a
    // half-built byte.
    EXPECT_FALSE(HexPairToByte('0', ' ', b));
    EXPECT_EQ(b, 0x55);
}

TEST(HexText, BytesToHexFormatsUpperCaseWithSingleBlanks) {
    const std::uint8_t bytes[] = {0x3B, 0x02, 0x14, 0x50, 0x0a};
    EXPECT_EQ(BytesToHex(bytes, 4), "3B 02 14 50");
    // 0x0A checks that a small value keeps its leading zero.
    EXPECT_EQ(BytesToHex(bytes + 4, 1), "0A");
    EXPECT_EQ(BytesToHex(bytes, 0), "");
}

TEST(HexText, MaskedBytesMatchReportsTheFreeBits) {
    const std::uint8_t a[] = {0x3B, 0x12};
    const std::uint8_t b[] = {0x3B, 0x34};
    const std::uint8_t mask[] = {0xFF, 0x00};
    std::uint8_t rest[] = {0xEE, 0xEE};
    EXPECT_TRUE(MaskedBytesMatch(a, mask, b, rest, 2));
    EXPECT_EQ(rest[0], 0x00);
    // The open bits are taken from the first operand: 0x12 under mask 00 comes back whole, while
    // 0x34 from the other side does not appear.
    EXPECT_EQ(rest[1], 0x12);

    const std::uint8_t strict[] = {0xFF, 0xF0};
    // Mask F0 compares the high nibbles, and 1 differs from 3.
    EXPECT_FALSE(MaskedBytesMatch(a, strict, b, rest, 2));
    EXPECT_TRUE(MaskedBytesMatch(a, strict, b, rest, 0)) << "no bytes always agree";
}

} // namespace
} // namespace tal::pcsc
