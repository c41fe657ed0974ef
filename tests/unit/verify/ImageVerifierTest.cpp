// Download images of the emulator's cards, whose test PKI chains up to a root of its own, checked
// whole and spoilt one way at a time: each case with its verdict and its words.
#include "verify/ImageVerifier.h"
#include "verify/CvCertificate.h"

#include "CardContent.h"
#include "CardImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tal::verify {
namespace {

using tachosim::TImageRecord;
using tachosim::TRecordKind;

struct TCard {
    tachosim::TCardSigner Signer;
    tachosim::TCardContent Content;
    std::vector<TImageRecord> Image;

    explicit TCard(tachosim::TCardKind kind,
                   tachosim::TCardGeneration generation = tachosim::TCardGeneration::cgFirst,
                   tachosim::TCurve curve = tachosim::TCurve::cvNistP256, bool link = false,
                   bool foreign = false) {
        auto options = tachosim::DefaultGeneratorOptions(kind);
        options.Generation = generation;
        options.Curve = curve;
        options.LinkCertificate = link;
        options.ForeignCardCertificate = foreign;
        if (generation != tachosim::TCardGeneration::cgFirst) {
            options.G2 = tachosim::DefaultG2Counts(kind, generation);
        }
        Content = tachosim::GenerateCard(options, Signer);
        Image = tachosim::ImageOfCard(Content, Signer);
    }
    TRootStore Roots() const {
        TRootStore roots;
        EXPECT_TRUE(roots.AddG1Root(Content.G1RootKey));
        return roots;
    }
};

TImageRecord& Record(std::vector<TImageRecord>& image, std::uint16_t fileId, TRecordKind kind) {
    const auto found = std::find_if(image.begin(), image.end(), [&](const TImageRecord& r) {
        return r.FileId == fileId && r.Kind == kind;
    });
    EXPECT_NE(found, image.end()) << fileId;
    return *found;
}

TImageCheck Check(const std::vector<TImageRecord>& image, const TRootStore& roots) {
    return VerifyCardImage(tachosim::SerializeCardImage(image), roots);
}

TEST(ImageVerifier, GoodImagesOfEitherKindAreVerified) {
    for (const auto kind : {tachosim::TCardKind::ckDriver, tachosim::TCardKind::ckWorkshop}) {
        const TCard card(kind);
        const TImageCheck check = Check(card.Image, card.Roots());
        EXPECT_TRUE(check.Verified()) << check.FirstFailure;
        EXPECT_EQ(check.Chain, TVerdict::vdGood);
        EXPECT_EQ(check.ChainWords,
                  "chaîne de certificats valide (racine FD 54 53 54 00 FF FF 01)");
        EXPECT_EQ(check.FirstFailure, "");
        const auto good =
            std::count_if(check.Records.begin(), check.Records.end(),
                          [](const auto& r) { return r.Verdict == TVerdict::vdGood; });
        EXPECT_GE(good, 10) << "every signed file of the download";
        for (const TRecordCheck& record : check.Records) {
            const bool unsigned_ = record.FileId == 0x0002 || record.FileId == 0x0005 ||
                                   record.FileId == 0xC100 || record.FileId == 0xC108;
            EXPECT_EQ(record.Verdict, unsigned_ ? TVerdict::vdNotSigned : TVerdict::vdGood)
                << record.FileId << ": " << record.Words;
        }
    }
}

TEST(ImageVerifier, EachSpoiltImageIsToldWithItsReason) {
    const TCard card(tachosim::TCardKind::ckDriver);
    const TCard other(tachosim::TCardKind::ckDriver); // another Member State key, another root
    struct TCase {
        const char* Name;
        std::function<void(std::vector<TImageRecord>&)> Spoil;
        bool OwnRoot; // the card's root in the store (else none)
        TVerdict Chain;
        const char* Words; // the first failure
    };
    const auto flip = [](std::uint16_t fileId, TRecordKind kind, std::size_t at) {
        return
            [=](std::vector<TImageRecord>& image) { Record(image, fileId, kind).Value[at] ^= 1; };
    };
    const TCase cases[] = {
        {"a byte of a data record", flip(0x0520, TRecordKind::rkData, 20), true, TVerdict::vdGood,
         "signature fausse : fichier 0520"},
        {"a byte of a signature", flip(0x0504, TRecordKind::rkSignature, 100), true,
         TVerdict::vdGood, "signature fausse : fichier 0504"},
        {"a byte of the card certificate", flip(0xC100, TRecordKind::rkData, 10), true,
         TVerdict::vdBad, "certificat de la carte (C100) : signature de l'autorité invalide"},
        {"a byte of the Member State certificate", flip(0xC108, TRecordKind::rkData, 140), true,
         TVerdict::vdBad, "certificat de l'État membre (C108) : empreinte du contenu fausse"},
        {"a card certificate of another Member State key",
         [&](std::vector<TImageRecord>& image) {
             Record(image, 0xC100, TRecordKind::rkData).Value =
                 Record(const_cast<std::vector<TImageRecord>&>(other.Image), 0xC100,
                        TRecordKind::rkData)
                     .Value;
         },
         true, TVerdict::vdBad, "certificat de la carte (C100) : signature de l'autorité invalide"},
        {"a missing certificate",
         [](std::vector<TImageRecord>& image) {
             image.erase(std::remove_if(image.begin(), image.end(),
                                        [](const auto& r) { return r.FileId == 0xC108; }),
                         image.end());
         },
         true, TVerdict::vdBad, "certificat absent de l'image : C108 (État membre)"},
        {"a root not available", [](std::vector<TImageRecord>&) {}, false, TVerdict::vdUnchecked,
         "racine non disponible : FD 54 53 54 00 FF FF 01 (certificat C108)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TImageRecord> image = card.Image;
        c.Spoil(image);
        const TImageCheck check = Check(image, c.OwnRoot ? card.Roots() : TRootStore());
        EXPECT_FALSE(check.Verified());
        EXPECT_EQ(check.Chain, c.Chain) << check.ChainWords;
        EXPECT_EQ(check.FirstFailure, c.Words);
    }
    // Only the European root built in: the emulator's cards are not genuine.
    const TImageCheck builtIn = Check(card.Image, TRootStore::BuiltIn());
    EXPECT_EQ(builtIn.Chain, TVerdict::vdUnchecked);
    EXPECT_FALSE(builtIn.Verified());
    // A cut image.
    std::vector<std::uint8_t> bytes = tachosim::SerializeCardImage(card.Image);
    bytes.resize(bytes.size() - 3);
    EXPECT_EQ(VerifyCardImage(bytes, card.Roots()).FirstFailure.rfind("image tronquée", 0), 0u);
}

TRootStore BothRoots(const TCard& card) {
    TRootStore roots = card.Roots();
    roots.AddG2Certificate(card.Content.G2RootCertificate);
    return roots;
}

// Second-generation cards: both applications checked, whatever the version, kind, curve, and
// with a link certificate between the card's root and the one the store holds.
TEST(ImageVerifier, SecondGenerationImagesAreVerifiedWhole) {
    struct TCase {
        const char* Name;
        tachosim::TCardKind Kind;
        tachosim::TCardGeneration Generation;
        tachosim::TCurve Curve;
        bool Link;
    };
    const TCase cases[] = {
        {"driver, version 2, P-256", tachosim::TCardKind::ckDriver,
         tachosim::TCardGeneration::cgSecondV2, tachosim::TCurve::cvNistP256, false},
        {"workshop, version 1, brainpoolP256r1", tachosim::TCardKind::ckWorkshop,
         tachosim::TCardGeneration::cgSecondV1, tachosim::TCurve::cvBrainpoolP256r1, false},
        {"driver, version 2, P-384, a link certificate", tachosim::TCardKind::ckDriver,
         tachosim::TCardGeneration::cgSecondV2, tachosim::TCurve::cvNistP384, true},
        {"driver, version 1, brainpoolP512r1", tachosim::TCardKind::ckDriver,
         tachosim::TCardGeneration::cgSecondV1, tachosim::TCurve::cvBrainpoolP512r1, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCard card(c.Kind, c.Generation, c.Curve, c.Link);
        const TImageCheck check = Check(card.Image, BothRoots(card));
        EXPECT_TRUE(check.Verified()) << check.FirstFailure;
        EXPECT_EQ(check.G2Chain, TVerdict::vdGood) << check.G2ChainWords;
        const auto signedG2 =
            std::count_if(check.Records.begin(), check.Records.end(), [](const TRecordCheck& r) {
                return r.Application == 2 && r.Verdict == TVerdict::vdGood;
            });
        const auto signaturesG2 =
            std::count_if(card.Image.begin(), card.Image.end(), [](const TImageRecord& r) {
                return r.Kind == TRecordKind::rkG2Signature;
            });
        EXPECT_GE(signaturesG2, 13);
        EXPECT_EQ(signedG2, signaturesG2) << "every signed file of the second application";
    }
}

TEST(ImageVerifier, EachSpoiltSecondApplicationIsToldWithItsReason) {
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    const TCard other(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2);
    const auto flip = [](std::uint16_t fileId, TRecordKind kind, std::size_t at) {
        return
            [=](std::vector<TImageRecord>& image) { Record(image, fileId, kind).Value[at] ^= 1; };
    };
    struct TCase {
        const char* Name;
        std::function<void(std::vector<TImageRecord>&)> Spoil;
        bool G2Root;
        TVerdict Chain;
        const char* Words;
    };
    const TCase cases[] = {
        {"a byte of a data record", flip(0x0505, TRecordKind::rkG2Data, 7), true, TVerdict::vdGood,
         "signature fausse : fichier 0505 (deuxième application)"},
        {"a byte of a signature", flip(0x0520, TRecordKind::rkG2Signature, 5), true,
         TVerdict::vdGood, "signature fausse : fichier 0520 (deuxième application)"},
        {"a byte of the Card_Sign key", flip(0xC101, TRecordKind::rkG2Data, 60), true,
         TVerdict::vdBad,
         "deuxième application : certificat de la carte (C101) : signature invalide"},
        {"a byte of the MSCA certificate's signature", flip(0xC108, TRecordKind::rkG2Data, 190),
         true, TVerdict::vdBad,
         "deuxième application : certificat de l'État membre (C108) : signature invalide"},
        {"the Card_Sign certificate of another card's MSCA",
         [&](std::vector<TImageRecord>& image) {
             std::vector<TImageRecord> theirs = other.Image;
             Record(image, 0xC101, TRecordKind::rkG2Data).Value =
                 Record(theirs, 0xC101, TRecordKind::rkG2Data).Value;
         },
         true, TVerdict::vdBad,
         "deuxième application : certificat de la carte (C101) : signature invalide"},
        {"a missing certificate",
         [](std::vector<TImageRecord>& image) {
             image.erase(std::remove_if(image.begin(), image.end(),
                                        [](const auto& r) {
                                            return r.FileId == 0xC101 &&
                                                   r.Kind == TRecordKind::rkG2Data;
                                        }),
                         image.end());
         },
         true, TVerdict::vdBad,
         "deuxième application : certificat absent de l'image : C101 (Card_Sign)"},
        {"a root not available", [](std::vector<TImageRecord>&) {}, false, TVerdict::vdUnchecked,
         "deuxième application : racine non disponible : FD 54 53 54 01 FF FF 01 (certificat "
         "C108 de la deuxième application)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<TImageRecord> image = card.Image;
        c.Spoil(image);
        const TImageCheck check = Check(image, c.G2Root ? BothRoots(card) : card.Roots());
        EXPECT_FALSE(check.Verified());
        EXPECT_EQ(check.Chain, TVerdict::vdGood) << "the first application holds";
        EXPECT_EQ(check.G2Chain, c.Chain) << check.G2ChainWords;
        EXPECT_EQ(check.FirstFailure, c.Words);
    }
}

// A card that is not what its chain says (the emulator's --foreign-certificate): its
// certificates are signed by another authority than the one they name, in both applications.
TEST(ImageVerifier, ACardSignedByAnotherAuthorityIsToldInBothApplications) {
    const TCard card(tachosim::TCardKind::ckDriver, tachosim::TCardGeneration::cgSecondV2,
                     tachosim::TCurve::cvNistP256, false, true);
    const TImageCheck check = Check(card.Image, BothRoots(card));
    EXPECT_FALSE(check.Verified());
    EXPECT_EQ(check.ChainWords, "certificat de la carte (C100) : signature de l'autorité invalide");
    EXPECT_EQ(check.G2ChainWords,
              "deuxième application : certificat de la carte (C101) : signature invalide");
    EXPECT_EQ(check.FirstFailure, check.ChainWords);
}

// The real second-generation certificate of a Member State authority parses, on NIST P-256,
// naming the European root of the second generation.
TEST(ImageVerifier, ARealSecondGenerationAuthorityCertificateParses) {
    const std::vector<std::uint8_t> bytes =
        tachosim::ReadBinaryFile(std::string(TAL_TEST_DATA) + "/msca-gen2-finland-card42.bin");
    ASSERT_EQ(bytes.size(), 204u);
    const std::optional<TCvCertificate> certificate = ParseCvCertificate(bytes);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(KeyIdText(certificate->AuthorityReference), "FD 45 43 20 01 FF FF 01");
    EXPECT_EQ(KeyIdText(certificate->HolderReference), "12 46 49 4E 2A FF FF 01");
    EXPECT_EQ(certificate->EquipmentType(), ChaMemberStateCa);
    EXPECT_EQ(certificate->Signature.size(), 64u);
    const auto key = TEcPublicKey::FromCertificate(*certificate);
    ASSERT_TRUE(key) << "a point on P-256";
    EXPECT_EQ(key->OrderBytes(), 32);
    EXPECT_FALSE(ParseCvCertificate(std::span(bytes).first(203)));
}

// A certificate's public point is an uncompressed point on its curve (04 ‖ x ‖ y, as the
// certificate profile asks); both arithmetic libraries take other encodings of a good point too,
// which must be refused alike whichever library checks.
TEST(ImageVerifier, OnlyAnUncompressedPointOnTheCurveMakesAKey) {
    const std::vector<std::uint8_t> bytes =
        tachosim::ReadBinaryFile(std::string(TAL_TEST_DATA) + "/msca-gen2-finland-card42.bin");
    TCvCertificate certificate = *ParseCvCertificate(bytes);
    const std::vector<std::uint8_t> point = certificate.PublicPoint; // P-256: 04 ‖ x ‖ y
    ASSERT_EQ(point.size(), 65u);
    const auto changed = [&point](const std::function<void(std::vector<std::uint8_t>&)>& change) {
        std::vector<std::uint8_t> copy = point;
        change(copy);
        return copy;
    };
    const std::uint8_t yParity = point.back() & 1;
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Point;
        bool Key;
    };
    const TCase cases[] = {
        {"as issued", point, true},
        {"compressed (02/03 ‖ x)", changed([&](auto& p) {
             p.resize(33);
             p[0] = static_cast<std::uint8_t>(0x02 | yParity);
         }),
         false},
        {"hybrid (06/07 ‖ x ‖ y)",
         changed([&](auto& p) { p[0] = static_cast<std::uint8_t>(0x06 | yParity); }), false},
        {"the point at infinity", {0x00}, false},
        {"cut short", changed([](auto& p) { p.resize(64); }), false},
        {"one byte too many", changed([](auto& p) { p.push_back(0); }), false},
        {"off the curve", changed([](auto& p) { p.back() ^= 1; }), false},
        {"x beyond the field",
         changed([](auto& p) { std::fill(p.begin() + 1, p.begin() + 33, 0xFF); }), false},
        {"empty", {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        certificate.PublicPoint = c.Point;
        EXPECT_EQ(TEcPublicKey::FromCertificate(certificate).has_value(), c.Key);
    }
}

} // namespace
} // namespace tal::verify
