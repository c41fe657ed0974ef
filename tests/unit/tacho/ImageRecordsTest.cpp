/*
 * Tests the splitting of a byte image into records, each with a file id, a kind and a value.
 * Images are built with the production header writer and read back by the parser, so the two must
 * agree on the layout. Bad images must report where the faulty record starts.
 */
#include "tacho/ImageRecords.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tal::tacho {
namespace {

using TBytes = std::vector<std::uint8_t>;

// The header states the value's length in 16 bits, so a value may have at most 65535 bytes here;
// the cast would cut a longer length short.
TBytes Record(std::uint16_t fileId, std::uint8_t kind, const TBytes& value) {
    TBytes image;
    AppendImageRecordHeader(image, fileId, kind, static_cast<std::uint16_t>(value.size()));
    image.insert(image.end(), value.begin(), value.end());
    return image;
}

TBytes Join(std::initializer_list<TBytes> parts) {
    TBytes joined;
    for (const TBytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

struct TImageCase {
    const char* Name;
    TBytes Image;
    std::optional<std::size_t> Records; // nothing: refused
    // Compared only when the image is refused, so the accepted cases leave it at its default.
    TImageFault Fault{};
};

TEST(ImageRecords, ReadsWholeRecordsAndSaysWhereAnImageGoesWrong) {
    const TBytes icc = Record(0x0002, 0x00, TBytes(25, 0x11));
    const TBytes signature = Record(0x0520, 0x03, TBytes(64, 0x22));
    // Drops the last byte, so the second header promises 64 bytes and 63 are left. The fault lies
    // at that record's start, 5 + 25 = 30, not where the bytes run out.
    TBytes cut = Join({icc, signature});
    cut.pop_back();
    const TImageCase cases[] = {
        {"empty", {}, 0},
        {"two records", Join({icc, signature}), 2},
        {"an empty value", Record(0x050E, 0x02, {}), 1},
        {"a value cut short", cut, std::nullopt, {icc.size(), false}},
        {"a header cut short", Join({icc, TBytes{0x05, 0x20, 0x00}}), std::nullopt,
         {icc.size(), false}},
        {"a kind past 03", Join({icc, Record(0x0501, 0x04, {0x01})}), std::nullopt,
         {icc.size(), true}},
    };
    for (const TImageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // No case expects the offset 999, so a parser that refuses an image without filling in the
        // fault is noticed.
        TImageFault fault{999, false};
        const auto records = ParseImageRecords(c.Image, &fault);
        ASSERT_EQ(records.has_value(), c.Records.has_value());
        if (records) {
            EXPECT_EQ(records->size(), *c.Records);
        } else {
            EXPECT_EQ(fault.Offset, c.Fault.Offset);
            EXPECT_EQ(fault.UnknownKind, c.Fault.UnknownKind);
        }
    }
}

TEST(ImageRecords, FindsAFileByKindWithinTheImage) {
    const TBytes image = Join({Record(0x0520, 0x00, {0x01}), Record(0x0520, 0x02, {0x02, 0x03})});
    const auto records = ParseImageRecords(image);
    ASSERT_TRUE(records.has_value());
    const TImageRecord* second = FindImageRecord(*records, 0x0520, 0x02);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TBytes(second->Value.begin(), second->Value.end()), (TBytes{0x02, 0x03}));
    // The value is a view into the image, so the image must outlive the records. The first record
    // takes 5 + 1 = 6 bytes and the second header 5 more, which puts the value at offset 11.
    EXPECT_EQ(second->Value.data(), image.data() + 6 + 5);
    // The file id is present, but not with this kind; both must match.
    EXPECT_EQ(FindImageRecord(*records, 0x0520, 0x01), nullptr);
}

} // namespace
} // namespace tal::tacho
