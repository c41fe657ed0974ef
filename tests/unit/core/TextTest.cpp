#include "core/Text.h"

#include <gtest/gtest.h>

#include <vector>

namespace tal::core {
namespace {

TEST(Text, LettersFoldOnlyInAscii) {
    struct TCase {
        const char* A;
        const char* B;
        int Order;
    };
    const TCase cases[] = {
        {"Virtual PCD 00 00", "virtual pcd 00 00", 0},
        {"abc", "abd", -1},
        {"ABD", "abc", 1},
        {"ab", "abc", -1},
        {"", "", 0},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", -1}, // UTF-8 letters are left as they are
        {"[", "a", -1},                                    // '[' sorts before every letter
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(CompareTextNoCase(c.A, c.B), c.Order) << c.A << " / " << c.B;
        EXPECT_EQ(CompareTextNoCase(c.B, c.A), -c.Order) << c.B << " / " << c.A;
        EXPECT_EQ(SameTextNoCase(c.A, c.B), c.Order == 0);
    }
    EXPECT_EQ(LowerAscii("GetStatus \xC3\x89"), "getstatus \xC3\x89");
    EXPECT_TRUE(StartsWithNoCase("Session_Signature=00", "session_signature="));
    EXPECT_FALSE(StartsWithNoCase("sess", "session"));
}

TEST(Text, BytesAsHexDigits) {
    const std::vector<std::uint8_t> bytes = {0x3B, 0x9F, 0x00, 0xFF};
    EXPECT_EQ(HexOfBytes(bytes.data(), bytes.size()), "3B9F00FF");
    EXPECT_EQ(HexOfBytes(bytes.data(), bytes.size(), THexLetters::hlLower, ' '), "3b 9f 00 ff");
    EXPECT_EQ(HexOfBytes(bytes.data(), 0), "");
}

// A key's file names in a legacy code page reach the page as distinct UTF-8 names; UTF-8 ones as
// they stand.
TEST(Text, NamesReadAsUtf8ElseAsLatin1) {
    struct TCase {
        const char* Name;
        const char* Shown;
    };
    const TCase cases[] = {
        {"C_20241117_1200_DUBOIS.DDD", "C_20241117_1200_DUBOIS.DDD"},
        {"\xC3\xA9t\xC3\xA9.DDD", "\xC3\xA9t\xC3\xA9.DDD"}, // été in UTF-8
        {"\xE9t\xE9.DDD", "\xC3\xA9t\xC3\xA9.DDD"},             // été in ISO-8859-1
        {"\xE8\xE8.DDD", "\xC3\xA8\xC3\xA8.DDD"},
        {"\xE0\xE0.DDD", "\xC3\xA0\xC3\xA0.DDD"},
        {"\xED\xA0\x80.DDD", "\xC3\xAD\xC2\xA0\xC2\x80.DDD"}, // a surrogate is no UTF-8
        {"\xC3", "\xC3\x83"},                                     // cut short
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(NameAsUtf8(c.Name), c.Shown) << c.Name;
        EXPECT_TRUE(IsUtf8(NameAsUtf8(c.Name)));
    }
    EXPECT_EQ(Utf8SequenceAt("\xF0\x9F\x92\xB3", 0), 4u);
    EXPECT_EQ(Utf8SequenceAt("\xC0\xAF", 0), 0u) << "overlong";
    EXPECT_EQ(Utf8SequenceAt("\xF4\x90\x80\x80", 0), 0u) << "past U+10FFFF";
}

TEST(Text, TrimmedTakesOffTheBlanksAtEitherEndOnly) {
    EXPECT_EQ(Trimmed("  a b \t"), "a b");
    EXPECT_EQ(Trimmed(" \t "), "");
    EXPECT_EQ(Trimmed("x\r", " \t\r"), "x");
    EXPECT_EQ(Trimmed("x\r"), "x\r");
    // A card's field: spaces and control bytes around it, the width kept to.
    const std::vector<std::uint8_t> field = {0x01, 'D', 'U', ' ', 'B', ' ', ' ', 'Z'};
    EXPECT_EQ(TrimmedField(field, 0, 7), "DU B");
    EXPECT_EQ(TrimmedField(field, 4, 4), "B  Z");
    EXPECT_EQ(TrimmedField(field, 4, 5), "") << "past the bytes";
}

} // namespace
} // namespace tal::core
