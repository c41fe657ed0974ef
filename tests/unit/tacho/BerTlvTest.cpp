/*
 * Tests the reading of tag-length-value objects from raw bytes, and the table of elliptic curves.
 * The object tests go from one object and its header to whole sequences and searches by tag, with
 * malformed input answered by an empty optional. The curve test checks that each way of looking up
 * a curve ends at the same table entry.
 */
#include "tacho/BerTlv.h"
#include "tacho/Curves.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tal::tacho {
namespace {

using TBytes = std::vector<std::uint8_t>;

// One input with its expected result. An empty Tag means a refusal, and the two lengths are then
// not looked at. WholeLength counts tag, length bytes and value: 42 02 01 02 gives 2 and 4.
struct TTlvCase {
    const char* Name;
    TBytes Bytes;
    // Nothing: malformed.
    std::optional<std::uint16_t> Tag;
    std::size_t ValueLength = 0;
    std::size_t WholeLength = 0;
};

TEST(BerTlv, ReadsTheFirstObjectOrRefusesIt) {
    // The byte 81 says that one length byte follows: 0x80 is 128, so the object takes 3 + 128 =
    // 131 bytes.
    TBytes long81 = {0x53, 0x81, 0x80};
    long81.resize(3 + 0x80, 0xAA);
    // The byte 82 announces two length bytes, the high one first: 01 00 is 256, and with the 5
    // header bytes the whole is 261.
    TBytes long82 = {0x7F, 0x21, 0x82, 0x01, 0x00};
    long82.resize(5 + 0x100, 0xBB);
    const TTlvCase cases[] = {
        {"one-byte tag, short length", {0x42, 0x02, 0x01, 0x02}, 0x42, 2, 4},
        {"empty value", {0x05, 0x00}, 0x05, 0, 2},
        {"two-byte tag", {0x5F, 0x20, 0x01, 0x09}, 0x5F20, 1, 4},
        {"length 81 xx", long81, 0x53, 0x80, long81.size()},
        {"length 82 xx xx", long82, 0x7F21, 0x100, long82.size()},
        {"bytes after the object are not its own", {0x04, 0x01, 0xFF, 0x00, 0x00}, 0x04, 1, 3},
        {"length byte 80 (indefinite) refused", {0x53, 0x80, 0x00, 0x00}, std::nullopt},
        {"length byte 83 refused", {0x53, 0x83, 0x00, 0x00, 0x01, 0x00}, std::nullopt},
        {"value past the end", {0x53, 0x03, 0x01, 0x02}, std::nullopt},
        {"length 81 without its byte", {0x53, 0x81}, std::nullopt},
        {"two-byte tag cut short", {0x7F}, std::nullopt},
        {"no length", {0x42}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const TTlvCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<TTlv> tlv = ReadTlv(c.Bytes);
        ASSERT_EQ(tlv.has_value(), c.Tag.has_value());
        // Both sides agree on a refusal here, so there is no object to measure.
        if (!tlv) {
            continue;
        }
        EXPECT_EQ(tlv->Tag, *c.Tag);
        EXPECT_EQ(tlv->Value.size(), c.ValueLength);
        EXPECT_EQ(tlv->Whole.size(), c.WholeLength);
        // Both are views into the same bytes and must end at the same address, which shows that
        // the value closes the object.
        EXPECT_EQ(tlv->Value.data() + tlv->Value.size(), tlv->Whole.data() + tlv->Whole.size());
        // The header alone tells the same lengths, from the object's first bytes.
        const std::optional<TTlvHeader> header =
            ReadTlvHeader(std::span(c.Bytes).first(c.WholeLength - c.ValueLength));
        // Only the header bytes were passed, 3 of 131 for the 81 case, so reading must succeed
        // without the value being there.
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->WholeLength(), c.WholeLength);
    }
}

TEST(BerTlv, ObjectsMustFillTheirBytesExactly) {
    const TBytes two = {0x42, 0x01, 0x07, 0x5F, 0x20, 0x00};
    const auto objects = ReadTlvs(two);
    ASSERT_TRUE(objects.has_value());
    ASSERT_EQ(objects->size(), 2U);
    // The result points into the vector itself, so it is valid only as long as objects lives
    // unchanged.
    EXPECT_EQ(FindTlv(*objects, 0x5F20), &(*objects)[1]);
    EXPECT_EQ(FindTlv(*objects, 0x06), nullptr);
    EXPECT_EQ(ReadTlvs(TBytes{0x42, 0x01, 0x07, 0x00}), std::nullopt); // a stray byte
    // No bytes at all is a valid sequence of zero objects, unlike in ReadTlv, which refuses empty
    // input.
    EXPECT_TRUE(ReadTlvs(TBytes{}).has_value());

    // Found object by object: an object after a malformed one is not reached.
    const TBytes found = {0x42, 0x01, 0x07, 0x06, 0x02, 0xAB, 0xCD};
    const auto value = FindTlvValue(found, 0x06);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(TBytes(value->begin(), value->end()), (TBytes{0xAB, 0xCD}));
    // The length byte 80 makes the first object malformed, so the well-formed 06 00 behind it is
    // not found.
    EXPECT_EQ(FindTlvValue(TBytes{0x42, 0x80, 0x06, 0x00}, 0x06), std::nullopt);
}

TEST(Curves, EachCurveIsFoundByItsIdentifierAndName) {
    ASSERT_EQ(AllCurves().size(), 6U);
    for (const TCurve& curve : AllCurves()) {
        SCOPED_TRACE(curve.ShortName);
        // Addresses are compared, so the lookups must return entries of the one table and not
        // copies.
        EXPECT_EQ(CurveOfOid(curve.Oid), &curve);
        EXPECT_EQ(CurveOfShortName(curve.ShortName), &curve);
        EXPECT_EQ(&CurveOf(curve.Id), &curve);
    }
    // A signature is twice the order: 64, 96, 128 and 132 bytes for the regulation's sizes.
    EXPECT_EQ(CurveOf(TCurveId::cvBrainpoolP256r1).SignatureBytes(), 64);
    EXPECT_EQ(CurveOf(TCurveId::cvNistP384).SignatureBytes(), 96);
    EXPECT_EQ(CurveOf(TCurveId::cvBrainpoolP512r1).SignatureBytes(), 128);
    // 521 bits do not fill whole bytes: each half is rounded up to 66 bytes, which makes 132.
    EXPECT_EQ(CurveOf(TCurveId::cvNistP521).SignatureBytes(), 132);
    // secp256k1 is not one of them; nor is a prefix of an allowed identifier.
    EXPECT_EQ(CurveOfOid(TBytes{0x2B, 0x81, 0x04, 0x00, 0x0A}), nullptr);
    // These four bytes begin the identifiers of permitted curves such as P-384, so the comparison
    // must include the length.
    EXPECT_EQ(CurveOfOid(TBytes{0x2B, 0x81, 0x04, 0x00}), nullptr);
    EXPECT_EQ(CurveOfShortName("prime256v1"), nullptr);
}

} // namespace
} // namespace tal::tacho
