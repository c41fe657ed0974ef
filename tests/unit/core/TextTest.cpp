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

} // namespace
} // namespace tal::core
