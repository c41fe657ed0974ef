/*
 * Checks the second application's part of an image in two passes. The first compares only file ids
 * and record kinds with those of an image the emulator makes from the same card, which settles
 * completeness and order. The second compares the data bytes with the card's files and verifies
 * each signature over the record just before it, using the key from the image's own certificate.
 */
#include "support/G2ImageCheck.h"

#include "CvCertificate.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tal::testing {

using tachosim::TImageRecord;
using tachosim::TRecordKind;

std::vector<TImageRecord> G2Records(const std::vector<TImageRecord>& image) {
    std::vector<TImageRecord> records;
    std::copy_if(image.begin(), image.end(), std::back_inserter(records), [](const auto& r) {
        return r.Kind == TRecordKind::rkG2Data || r.Kind == TRecordKind::rkG2Signature;
    });
    return records;
}

void ExpectWholeSecondApplication(const tachosim::TCardContent& card,
                                  const std::vector<TImageRecord>& image) {
    const std::vector<TImageRecord> records = G2Records(image);
    // What a download must hold, in the emulator's own order of a whole download.
    std::vector<std::pair<std::uint16_t, TRecordKind>> expected;
    // A fresh signer will do here, because signature values are not compared.
    for (const TImageRecord& record : tachosim::ImageOfCard(card, tachosim::TCardSigner())) {
        if (record.Kind == TRecordKind::rkG2Data || record.Kind == TRecordKind::rkG2Signature) {
            expected.emplace_back(record.FileId, record.Kind);
        }
    }
    std::vector<std::pair<std::uint16_t, TRecordKind>> tags;
    for (const TImageRecord& record : records) {
        tags.emplace_back(record.FileId, record.Kind);
    }
    EXPECT_EQ(tags, expected) << "the files of the second application, in order";

    const auto signing = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.FileId == 0xC101 && r.Kind == TRecordKind::rkG2Data;
    });
    // ASSERT leaves the function at once, which keeps the lines below from using a missing record,
    // certificate or curve.
    ASSERT_NE(signing, records.end()) << "no Card_Sign certificate in the image";
    const auto certificate = tachosim::ParseCvCertificate(signing->Value);
    ASSERT_TRUE(certificate.has_value()) << "the Card_Sign certificate cannot be read";
    ASSERT_NE(certificate->Curve, nullptr) << "unknown curve";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TImageRecord& record = records[i];
        if (record.Kind == TRecordKind::rkG2Data) {
            EXPECT_EQ(record.Value, card.G2Files.at(record.FileId))
                << std::hex << "EF " << record.FileId;
            continue;
        }
        // A signature in first place has no data before it, and i - 1 would wrap round.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(records[i - 1].FileId, record.FileId) << "a signature right after its data";
        EXPECT_TRUE(tachosim::VerifyEcSignature(*certificate->Curve, certificate->PublicPoint,
                                                records[i - 1].Value, record.Value))
            << std::hex << "signature of EF " << record.FileId;
    }
}

} // namespace tal::testing
