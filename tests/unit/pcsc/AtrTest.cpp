/*
 * Exercises TAtr as both a card's answer-to-reset and a pattern to match one against. Patterns get
 * their bytes and mask from hex text through SetHex and SetMaskHex, while card values come in as
 * raw bytes through SetBytes or a reader state record. Matches then compares the two under the
 * pattern's mask and can hand back the bits the mask left open. The tests also pin down how the
 * two input paths differ: bad or oversized text is refused as a whole, whereas oversized raw bytes
 * are cut to 32.
 */
#include "pcsc/TAtr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tal::pcsc {
namespace {

std::vector<std::uint8_t> BytesOf(const TAtr& atr) {
    return {atr.Bytes(), atr.Bytes() + atr.Length()};
}

// Loads the bytes the way a reader would and returns the same object, so a card can be filled
// inside the Matches call that uses it.
TAtr& Value(TAtr& atr, std::vector<std::uint8_t> bytes) {
    atr.SetBytes(bytes.data(), static_cast<int>(bytes.size()));
    return atr;
}

// Builds text for count bytes with single blanks between them: 2 gives "A5 A5", and 0 gives an
// empty string.
std::string HexOfBytes(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += i > 0 ? " A5" : "A5";
    }
    return text;
}

TEST(Atr, NewAtrIsEmptyCompleteAndMatchesOnlyTheEmptyCandidate) {
    TAtr pattern;
    EXPECT_EQ(pattern.Length(), 0);
    EXPECT_EQ(pattern.Hex(), "");
    EXPECT_EQ(pattern.MaskHex(), "");
    EXPECT_TRUE(pattern.MaskComplete());
    TAtr empty;
    EXPECT_TRUE(pattern.Matches(empty));
    TAtr card;
    EXPECT_FALSE(pattern.Matches(Value(card, {0x3B})));
}

TEST(Atr, HexWithDontCareNibbleDerivesItsMaskAndMatchesTheRange) {
    TAtr pattern;
    // The X nibble is stored as 0 and clears its mask nibble, so 9X becomes value 90 with mask F0.
    pattern.SetHex("3B 9X");
    EXPECT_EQ(BytesOf(pattern), (std::vector<std::uint8_t>{0x3B, 0x90}));
    EXPECT_EQ(pattern.MaskHex(), "FF F0");
    for (int low = 0; low < 16; ++low) {
        TAtr card;
        EXPECT_TRUE(pattern.Matches(Value(card, {0x3B, static_cast<std::uint8_t>(0x90 + low)})));
    }
    TAtr outside;
    EXPECT_FALSE(pattern.Matches(Value(outside, {0x3B, 0xA0})));
    TAtr card;
    TAtr wildcards;
    ASSERT_TRUE(pattern.Matches(Value(card, {0x3B, 0x97}), &wildcards));
    // The wildcard output holds the card's bits where the mask is 0: 0x97 & 0x0F leaves 0x07, and
    // the fully masked first byte leaves 0x00.
    EXPECT_EQ(BytesOf(wildcards), (std::vector<std::uint8_t>{0x00, 0x07}));
}

TEST(Atr, HexKeepsTheTextAsGivenWhileReaderValuesReadUpperCase) {
    TAtr atr;
    atr.SetHex("3b 97");
    EXPECT_EQ(atr.Hex(), "3b 97");
    // Raw bytes carry no text of their own, so the earlier lower-case text must not survive them.
    Value(atr, {0x3B, 0x97});
    EXPECT_EQ(atr.Hex(), "3B 97");
}

TEST(Atr, InvalidTextsChangeNothing) {
    // In order: an odd digit, a doubled separator, a trailing one, a leading one and a character
    // that is not a hex digit.
    const char* invalid[] = {"3B 9", "3B,,97", "3B,", ",3B", "3G"};
    for (const char* text : invalid) {
        TAtr atr;
        atr.SetHex("3B 97");
        atr.SetMaskHex("FF 0F");
        // Value and mask are set beforehand so that a partial update by either setter would show
        // up in the checks below.
        atr.SetHex(text);
        atr.SetMaskHex(text);
        EXPECT_EQ(atr.Hex(), "3B 97") << text;
        EXPECT_EQ(atr.MaskHex(), "FF 0F") << text;
        EXPECT_EQ(BytesOf(atr), (std::vector<std::uint8_t>{0x3B, 0x97})) << text;
        EXPECT_TRUE(atr.MaskComplete()) << text;
    }
}

TEST(Atr, EmptyOrBlankTextGivesZeroBytes) {
    for (const char* text : {"", "   "}) {
        TAtr atr;
        atr.SetHex("3B 97");
        atr.SetHex(text);
        EXPECT_EQ(atr.Length(), 0) << '"' << text << '"';
        EXPECT_TRUE(atr.MaskComplete()) << '"' << text << '"';
    }
    TAtr atr;
    atr.SetHex("3B");
    atr.SetHex("");
    EXPECT_EQ(atr.Hex(), "");
    EXPECT_EQ(atr.MaskHex(), "");
}

TEST(Atr, ThirtyTwoBytesAreTakenAndThirtyThreeIgnored) {
    TAtr atr;
    atr.SetHex(HexOfBytes(32));
    EXPECT_EQ(atr.Length(), 32);
    EXPECT_TRUE(atr.MaskComplete());
    // Text that is too long is ignored whole rather than cut, so the 32 bytes set before stay.
    atr.SetHex(HexOfBytes(33));
    EXPECT_EQ(atr.Length(), 32);
    EXPECT_EQ(atr.Hex(), HexOfBytes(32));

    TAtr pattern;
    pattern.SetHex("3B 97");
    // An oversized mask is not ignored like an oversized value: it leaves the mask incomplete, and
    // even the pattern's own bytes no longer match.
    pattern.SetMaskHex(HexOfBytes(33));
    EXPECT_FALSE(pattern.MaskComplete()) << "an oversized mask matches nothing";
    TAtr card;
    EXPECT_FALSE(pattern.Matches(Value(card, {0x3B, 0x97})));
}

TEST(Atr, OversizedValueFromAReaderKeepsItsFirst32Bytes) {
    std::vector<std::uint8_t> reported(36);
    for (std::size_t i = 0; i < reported.size(); ++i) {
        reported[i] = static_cast<std::uint8_t>(i);
    }
    TAtr atr;
    atr.SetBytes(reported.data(), 36);
    EXPECT_EQ(atr.Length(), 32);
    // Each byte equals its index, so 31 in the last place shows that the front of the input was
    // kept.
    EXPECT_EQ(atr.Bytes()[31], 31);
    // A negative count is taken as zero and empties the value.
    atr.SetBytes(reported.data(), -5);
    EXPECT_EQ(atr.Length(), 0);

    SCARD_READERSTATE state{};
    state.cbAtr = 200; // a corrupt count from outside must not read past the record
    state.rgbAtr[0] = 0x3B;
    atr.SetFromReaderState(state);
    EXPECT_EQ(atr.Length(), 32);
    EXPECT_EQ(atr.Bytes()[0], 0x3B);
}

TEST(Atr, SetBytesKeepsACustomMaskOnlyForTheSameLength) {
    TAtr atr;
    atr.SetHex("3B 97 13");
    atr.SetMaskHex("FF 0F FF");
    // Still three bytes, so each mask byte still has a partner and the custom mask stays.
    Value(atr, {0x3B, 0x47, 0x13});
    EXPECT_EQ(atr.MaskHex(), "FF 0F FF");
    EXPECT_TRUE(atr.MaskComplete());
    // With two bytes the three-byte mask no longer fits. It is dropped, not shortened, and the
    // value stays without a complete mask until a new one is set.
    Value(atr, {0x3B, 0x47});
    EXPECT_EQ(atr.MaskHex(), "");
    EXPECT_FALSE(atr.MaskComplete());
}

TEST(Atr, CustomMaskWidensTheMatch) {
    TAtr pattern;
    pattern.SetHex("3B 97 13");
    pattern.SetMaskHex("FF 0F FF");
    TAtr card;
    TAtr wildcards;
    EXPECT_TRUE(pattern.Matches(Value(card, {0x3B, 0x47, 0x13}), &wildcards));
    EXPECT_EQ(BytesOf(wildcards), (std::vector<std::uint8_t>{0x00, 0x40, 0x00}));
    // Mask 0F compares only the low nibble: 0x47 agrees with 0x97 on 7, but 0x46 has 6 there.
    EXPECT_FALSE(pattern.Matches(Value(card, {0x3B, 0x46, 0x13})));
}

TEST(Atr, LengthsMustAgreeAndTheMaskMustBeComplete) {
    TAtr pattern;
    pattern.SetHex(HexOfBytes(18));
    // One byte fewer and one more than the pattern's 18, all with the same content, so only the
    // length can cause the mismatch.
    for (int length : {17, 19}) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0xA5);
        TAtr card;
        EXPECT_FALSE(pattern.Matches(Value(card, bytes))) << length;
    }
    TAtr shortMask;
    shortMask.SetHex("3B 97");
    shortMask.SetMaskHex("FF");
    EXPECT_FALSE(shortMask.MaskComplete());
    TAtr card;
    EXPECT_FALSE(shortMask.Matches(Value(card, {0x3B, 0x97})));
}

TEST(Atr, CopyFromTakesEverything) {
    TAtr source;
    source.SetHex("3b 9x");
    source.SetMaskHex("FF 00");
    TAtr copy;
    copy.CopyFrom(source);
    EXPECT_EQ(copy.Hex(), "3b 9x");
    EXPECT_EQ(copy.MaskHex(), "FF 00");
    EXPECT_EQ(BytesOf(copy), BytesOf(source));
    TAtr card;
    // The second mask byte is 00, so 0x12 matches although the pattern holds 0x90 there. That
    // works only if the mask was copied along with the bytes.
    EXPECT_TRUE(copy.Matches(Value(card, {0x3B, 0x12})));
    copy.Clear();
    EXPECT_EQ(copy.Length(), 0);
    EXPECT_EQ(copy.Hex(), "");
}

} // namespace
} // namespace tal::pcsc
