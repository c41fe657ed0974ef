/*
 * Checks the SHA-256, HMAC-SHA-256 and random-fill functions. The digest and MAC tests walk a
 * table of inputs, turn each result into lowercase hex and compare it with the text in the table,
 * so expected strings must be lowercase too. Random output has no expected value, so that test
 * compares two fills with each other and inspects the tail of one.
 */
#include "core/Crypto.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tal::core {
namespace {

// The view made from a literal stops before its terminating zero, so that byte does not enter a
// key or message.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string Hex(const TSha256Digest& digest) {
    return HexOfBytes(digest.data(), digest.size(), THexLetters::hlLower);
}

struct TDigestCase {
    std::string Data;
    const char* Expected;
};

// FIPS 180-2's examples, and a message longer than a block in uneven pieces' worth.
TEST(Sha256, GivesTheStandardsDigests) {
    const std::vector<TDigestCase> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const TDigestCase& c : cases) {
        EXPECT_EQ(Hex(Sha256(c.Data)), c.Expected) << c.Data.size() << " bytes";
    }
    // The 56-byte message goes in as 7 and then 49 bytes, so a part-filled block has to survive
    // between the calls to Update.
    TSha256 pieces;
    const std::string text = cases[2].Data;
    pieces.Update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 7));
    pieces.Update(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + 7, text.size() - 7));
    EXPECT_EQ(Hex(pieces.Final()), cases[2].Expected);
}

struct THmacCase {
    std::vector<std::uint8_t> Key;
    std::vector<std::uint8_t> Message;
    const char* Expected;
};

// RFC 4231's cases 1, 2, 4 and 6 (a key longer than the block is hashed first).
TEST(HmacSha256, GivesTheRfcsMacs) {
    std::vector<std::uint8_t> key4;
    for (std::uint8_t b = 1; b <= 25; ++b) {
        key4.push_back(b);
    }
    const std::vector<THmacCase> cases = {
        {std::vector<std::uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {key4, std::vector<std::uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<std::uint8_t>(131, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const THmacCase& c : cases) {
        EXPECT_EQ(Hex(HmacSha256(c.Key, c.Message)), c.Expected) << c.Key.size() << "-byte key";
    }
}

TEST(FillRandom, FillsEveryByteAndNeverRepeats) {
    std::vector<std::uint8_t> first(4096, 0);
    std::vector<std::uint8_t> second(4096, 0);
    FillRandom(first);
    FillRandom(second);
    EXPECT_NE(first, second);
    // Left zero by a short read, the tail would show a long run of zeros.
    std::size_t zerosAtEnd = 0;
    for (auto it = first.rbegin(); it != first.rend() && *it == 0; ++it) {
        ++zerosAtEnd;
    }
    // A random byte is zero once in 256 times, so a short run at the end is legitimate; eight in a
    // row has a chance of 1 in 2^64.
    EXPECT_LT(zerosAtEnd, 8u);
}

} // namespace
} // namespace tal::core
